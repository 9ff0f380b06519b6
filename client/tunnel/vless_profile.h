#pragma once

// VLESS links from the service, validated strictly and turned into the core's proxy outbound,
// and the store of the last profile used (settings key `vless_profiles`).

#include "client/core/prefs.h"

#include <QCoroTask>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace orvel {

using ordered_json = nlohmann::ordered_json;

class VlessProfile {
public:
    // An empty profile (no link, empty outbound); real profiles come from parse().
    VlessProfile() = default;

    // Accepts only what the client supports exactly; anything else throws
    // FormatError("invalidVless"). The error never carries the link (it holds the user's UUID).
    static VlessProfile parse(const QString &text);

    // The link as given, without surrounding white space.
    const QString &link() const { return m_link; }
    // The proxy outbound for the core (tag "proxy"), members in the core's documented order.
    const ordered_json &outbound() const { return m_outbound; }

    // URL-safe Base64 (with padding) of the link's UTF-8 bytes: equal ids, same profile.
    QString id() const;
    // The outbound's `server`: a lower-case host name or an IP address without brackets.
    QString host() const;

    bool operator==(const VlessProfile &other) const {
        return m_link == other.m_link && m_outbound == other.m_outbound;
    }

private:
    VlessProfile(QString link, ordered_json outbound)
        : m_link(std::move(link)), m_outbound(std::move(outbound)) {}

    QString m_link;
    ordered_json m_outbound;
};

struct VlessProfiles {
    std::vector<VlessProfile> links;
    // Id of the selected profile.
    std::optional<QString> selected;

    struct Changes {
        std::optional<std::vector<VlessProfile>> links = std::nullopt;
        std::optional<std::optional<QString>> selected = std::nullopt;
    };
    VlessProfiles copyWith(const Changes &changes) const;

    // {"links": [link texts], "selected": id or null}.
    ordered_json toJson() const;
    // Throws TypeError when `json` is not an object with a "links" array of texts and a
    // "selected" text or null (absent counts as null), and FormatError("invalidVless") when a
    // stored link no longer parses. Errors never quote the stored values.
    static VlessProfiles fromJson(const ordered_json &json);

    bool operator==(const VlessProfiles &) const = default;
};

// Remembers the last profile used, in the settings file under `vless_profiles`.
class VlessProfilesController : public QObject {
    Q_OBJECT
public:
    static inline const QString kStoreKey = QStringLiteral("vless_profiles");

    // Reads the stored profiles, if any. Throws (leaving the stored text untouched) when the
    // text is not JSON (TypeError), has the wrong shape (TypeError) or holds a link that no
    // longer parses (FormatError "invalidVless").
    explicit VlessProfilesController(std::shared_ptr<PrefsStore> store, QObject *parent = nullptr);
    ~VlessProfilesController() override;

    const VlessProfiles &state() const { return m_state; }

    // The list becomes this one profile, selected. The new state is in memory at once; it is
    // published once its write has reached the disk. A failed write is passed to the caller.
    QCoro::Task<> setProfile(VlessProfile profile);
    // Empty list, nothing selected; saved the same way (the key stays, with an empty list).
    QCoro::Task<> clear();

    // After this, pending saves still complete but publish nothing.
    void dispose() { m_disposed = true; }

signals:
    void stateChanged(const orvel::VlessProfiles &previous, const orvel::VlessProfiles &next);

private:
    QCoro::Task<> _save(VlessProfiles next);

    std::shared_ptr<PrefsStore> m_store;
    VlessProfiles m_state;
    // The last state observers were told about; saves can finish after a newer one started.
    VlessProfiles m_published;
    bool m_disposed = false;
};

} // namespace orvel

Q_DECLARE_METATYPE(orvel::VlessProfiles)
