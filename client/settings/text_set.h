#pragma once

// A set of texts that remembers insertion order (lists are written and shown in the order the
// user built them) but compares by members, so a reordered set is not a change.

#include <QSet>
#include <QString>
#include <QStringList>

#include <initializer_list>

namespace orvel {

class TextSet {
public:
    TextSet() = default;
    TextSet(std::initializer_list<QString> values);
    // Duplicates after the first occurrence are dropped; the order of first occurrences stays.
    explicit TextSet(const QStringList &values);

    bool contains(const QString &value) const { return m_index.contains(value); }
    // Returns false when the value was already a member (it keeps its place).
    bool insert(const QString &value);
    bool remove(const QString &value);

    qsizetype size() const { return m_values.size(); }
    bool isEmpty() const { return m_values.isEmpty(); }
    // Members in insertion order.
    const QStringList &values() const { return m_values; }
    QStringList::const_iterator begin() const { return m_values.cbegin(); }
    QStringList::const_iterator end() const { return m_values.cend(); }

    // Equal when both hold the same members, whatever their order.
    bool operator==(const TextSet &other) const;

private:
    QStringList m_values;
    QSet<QString> m_index;
};

} // namespace orvel
