#pragma once

// Field readers shared by the settings records: absent or null means "use the default", a
// present value of the wrong JSON type is a TypeError naming the record and the field.

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>

namespace orvel::json_fields {

using ordered_json = nlohmann::ordered_json;

void requireObject(const ordered_json &json, const char *record);
// Null counts as absent.
const ordered_json *find(const ordered_json &object, const char *key);

bool readBool(const ordered_json &object, const char *record, const char *key, bool fallback);
std::optional<QString> readText(const ordered_json &object, const char *record, const char *key);
// Any JSON number, truncated towards zero and held to the int range.
int readInt(const ordered_json &object, const char *record, const char *key, int fallback);
// The texts of a list, in order, skipping elements that are not texts. Nothing when absent.
std::optional<QStringList> readTextsSkipping(const ordered_json &object, const char *record,
                                             const char *key);
// The texts of a list, in order; a non-text element is a TypeError. Nothing when absent.
std::optional<QStringList> readTextsStrict(const ordered_json &object, const char *record,
                                           const char *key);

QString text(const ordered_json &value);
ordered_json toJson(const QString &value);
ordered_json toJson(const QStringList &values);

} // namespace orvel::json_fields
