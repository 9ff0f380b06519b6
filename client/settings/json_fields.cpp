/*
 * Reads typed fields out of JSON objects and turns Qt texts back into JSON. The field readers
 * share one path: find reduces absent and null to a null pointer, the reader then returns its
 * fallback or nothing, and a value of another type ends in wrongType. Numbers are the lenient
 * case, since out-of-range ones are clamped rather than refused.
 */
#include "client/settings/json_fields.h"

#include "client/core/errors.h"

#include <cmath>
#include <limits>

namespace orvel::json_fields {

namespace {
[[noreturn]] void wrongType(const char *record, const char *key, const char *expected) {
    throw TypeError(QStringLiteral("%1.%2 must be %3")
                        .arg(QLatin1String(record), QLatin1String(key), QLatin1String(expected)));
}

// Converting a double outside the int range is undefined behaviour in C++, so the bounds are
// tested before the cast. For example, -2.9 gives -2 and 1e20 gives the largest int; infinities
// survive trunc and are caught by the same bounds.
int clampToInt(double value) {
    // NaN compares false with everything, so it would slip past both bounds to the cast.
    if (std::isnan(value)) {
        return 0;
    }
    const double truncated = std::trunc(value);
    if (truncated >= static_cast<double>(std::numeric_limits<int>::max())) {
        return std::numeric_limits<int>::max();
    }
    if (truncated <= static_cast<double>(std::numeric_limits<int>::min())) {
        return std::numeric_limits<int>::min();
    }
    return static_cast<int>(truncated);
}
} // namespace

void requireObject(const ordered_json &json, const char *record) {
    if (!json.is_object()) {
        throw TypeError(QStringLiteral("%1 must be a JSON object").arg(QLatin1String(record)));
    }
}

const ordered_json *find(const ordered_json &object, const char *key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return nullptr;
    }
    // Points into the caller's object, so it is valid only while that object lives unmodified.
    return &*it;
}

bool readBool(const ordered_json &object, const char *record, const char *key, bool fallback) {
    const ordered_json *value = find(object, key);
    if (!value) {
        return fallback;
    }
    if (!value->is_boolean()) {
        wrongType(record, key, "a boolean");
    }
    return value->get<bool>();
}

std::optional<QString> readText(const ordered_json &object, const char *record, const char *key) {
    const ordered_json *value = find(object, key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        wrongType(record, key, "a text");
    }
    return text(*value);
}

int readInt(const ordered_json &object, const char *record, const char *key, int fallback) {
    const ordered_json *value = find(object, key);
    if (!value) {
        return fallback;
    }
    // The unsigned test must come first, because is_number_integer is also true for unsigned
    // values. Read as int64_t, 18446744073709551615 would become -1 instead of being held to the
    // largest int.
    if (value->is_number_unsigned()) {
        const auto v = value->get<std::uint64_t>();
        return v > static_cast<std::uint64_t>(std::numeric_limits<int>::max())
                   ? std::numeric_limits<int>::max()
                   : static_cast<int>(v);
    }
    if (value->is_number_integer()) {
        const auto v = value->get<std::int64_t>();
        if (v > std::numeric_limits<int>::max()) {
            return std::numeric_limits<int>::max();
        }
        if (v < std::numeric_limits<int>::min()) {
            return std::numeric_limits<int>::min();
        }
        return static_cast<int>(v);
    }
    if (value->is_number_float()) {
        return clampToInt(value->get<double>());
    }
    // Reached by texts, booleans, lists and objects; a quoted "5" is not parsed. No return follows
    // because wrongType never returns.
    wrongType(record, key, "a number");
}

std::optional<QStringList> readTextsSkipping(const ordered_json &object, const char *record,
                                             const char *key) {
    const ordered_json *value = find(object, key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_array()) {
        wrongType(record, key, "a list");
    }
    QStringList out;
    for (const auto &element : *value) {
        // ["a", 1, "b"] gives a and b. A list without texts gives an empty list, which callers can
        // tell from the nothing of an absent field.
        if (element.is_string()) {
            out.append(text(element));
        }
    }
    return out;
}

std::optional<QStringList> readTextsStrict(const ordered_json &object, const char *record,
                                           const char *key) {
    const ordered_json *value = find(object, key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_array()) {
        wrongType(record, key, "a list");
    }
    QStringList out;
    for (const auto &element : *value) {
        // One bad element rejects the whole list, and the error names the field, not the position.
        if (!element.is_string()) {
            wrongType(record, key, "a list of texts");
        }
        out.append(text(element));
    }
    return out;
}

QString text(const ordered_json &value) {
    // get_ref throws the JSON library's own exception on a non-string, so the readers check
    // is_string before calling this.
    const auto &s = value.get_ref<const std::string &>();
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

ordered_json toJson(const QString &value) {
    return value.toStdString();
}

ordered_json toJson(const QStringList &values) {
    ordered_json out = ordered_json::array();
    for (const QString &v : values) {
        out.push_back(v.toStdString());
    }
    return out;
}

} // namespace orvel::json_fields
