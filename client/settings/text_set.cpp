/*
 * Keeps a list for the order and a hash set for lookup, so insert and remove must change both
 * together.
 */
#include "client/settings/text_set.h"

namespace orvel {

TextSet::TextSet(std::initializer_list<QString> values) {
    for (const QString &v : values) {
        insert(v);
    }
}

TextSet::TextSet(const QStringList &values) {
    for (const QString &v : values) {
        insert(v);
    }
}

bool TextSet::insert(const QString &value) {
    if (m_index.contains(value)) {
        return false;
    }
    m_index.insert(value);
    m_values.append(value);
    return true;
}

bool TextSet::remove(const QString &value) {
    if (!m_index.remove(value)) {
        return false;
    }
    // This linear search runs only once the hash set has confirmed the member.
    m_values.removeOne(value);
    return true;
}

bool TextSet::operator==(const TextSet &other) const {
    // Hash sets ignore order, so a, b equals b, a.
    return m_index == other.m_index;
}

} // namespace orvel
