/*
 * Holds the interface texts in English and Russian and finds them by key. A DesktopStrings carries
 * only a language code, made from a locale or a language tag and brought to its current form. A
 * lookup searches an index of pointers sorted by key, picks the column for the language, decodes
 * it and fills in the host name and support link. An unknown key comes back as its own text, and a
 * language other than Russian reads the English column. The index is built on first use and shared
 * by all instances.
 */
#include "client/screens/desktop_strings.h"

#include "orvel/build_config.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

namespace orvel {

namespace {

// One text in both languages. The pointers refer to string literals, so rows can be pointed at for
// the whole run. The key has to be plain ASCII without a zero character, or findRow can't reach
// it; the two texts are read as UTF-8. A further language needs a column here, a choice in text(),
// and an entry in both holdsLanguage and supportedLanguages.
struct Row {
    const char *key;
    const char *en;
    const char *ru;
};

// Keys are the error and status keys of the services as well as the screens' labels; the
// routing type names "exclude" and "include" double as keys, and their descriptions are the
// names followed by "Description". Texts with the service's host name or the support link are
// completed from the build settings (see `table`).
const Row kRows[] = {
    // Messages.
    {"accessUnavailable", "Could not verify access. Check your connection and try again.",
     "Не удалось проверить доступ. Проверьте подключение и повторите попытку."},
    {"sessionRevoked", "This device was signed out. Sign in again.",
     "На этом устройстве выполнен выход. Войдите снова."},
    {"accountBanned", "This account has been suspended.", "Этот аккаунт заблокирован."},
    {"subscriptionExpired", "Your subscription has expired. Renew it to connect.",
     "Срок действия подписки истёк. Продлите её, чтобы подключиться."},
    {"serverNotFound", "Selected location is currently unavailable.",
     "Выбранная локация сейчас недоступна."},
    {"noActiveServers", "No server locations available.", "Нет доступных локаций."},
    {"deviceLimit", "The 10-device limit has been reached. Sign out on another device.",
     "Достигнут лимит в 10 устройств. Выйдите из аккаунта на другом устройстве."},
    {"tooManyAttempts", "Too many attempts. Please wait and try again.",
     "Слишком много попыток. Подождите и повторите попытку."},
    {"deviceRemovalPending",
     "Signed out locally. The server will remove the device when a connection is available.",
     "Выход выполнен на этом устройстве. Сервер удалит устройство, когда появится подключение."},
    {"invalidCredentials", "Invalid email or password.",
     "Неверный адрес электронной почты или пароль."},
    {"emptyFields", "Please enter your email and password.",
     "Введите адрес электронной почты и пароль."},
    {"invalidEmail", "Invalid email address.", "Неверный адрес электронной почты."},
    {"invalidKey", "Invalid key. Please try again.", "Неверный ключ. Попробуйте ещё раз."},
    {"storageError", "Could not save credentials. Please try again.",
     "Не удалось сохранить данные для входа. Попробуйте ещё раз."},
    {"loadError", "Could not load locations. Check your connection and try again.",
     "Не удалось загрузить локации. Проверьте подключение и повторите попытку."},
    {"preferencesError", "Could not load preferences.", "Не удалось загрузить настройки."},
    {"supportError", "Could not open Telegram. Contact us at {support}.",
     "Не удалось открыть Telegram. Напишите нам: {support}."},
    {"invalidVless",
     "Invalid or unsupported VLESS link. Use TCP, TLS/Reality, WebSocket, HTTP or gRPC with "
     "certificate verification enabled.",
     "Неверная или неподдерживаемая ссылка VLESS. Используйте TCP, TLS/Reality, WebSocket, HTTP "
     "или gRPC с включённой проверкой сертификата."},
    {"splitSelectionEmpty", "Select an app or a domain to use with the VPN.",
     "Выберите приложение или домен для работы через VPN."},
    {"coreMissing", "VPN engine is missing. Rebuild using build_windows.bat.",
     "VPN-движок не найден. Пересоберите приложение с помощью build_windows.bat."},
    {"coreConfig", "The engine rejected this profile. Check the VLESS link.",
     "Движок отклонил этот профиль. Проверьте ссылку VLESS."},
    {"coreFailed", "The VPN engine stopped unexpectedly. Try connecting again.",
     "VPN-движок неожиданно остановился. Попробуйте подключиться снова."},
    {"coreStartFailed", "The VPN engine could not start. Try connecting again.",
     "Не удалось запустить VPN-движок. Попробуйте подключиться снова."},
    {"coreLaunch", "Windows could not start the VPN engine.",
     "Windows не удалось запустить VPN-движок."},
    {"coreProcessGuard", "Windows could not manage the VPN engine process.",
     "Windows не удалось управлять процессом VPN-движка."},
    {"coreStartupTimeout", "The VPN engine did not start in time.",
     "VPN-движок не запустился вовремя."},
    {"coreAdapter", "Could not start the VPN network adapter.",
     "Не удалось запустить сетевой адаптер VPN."},
    {"coreTunnelDns", "The VPN adapter could not resolve addresses through the tunnel.",
     "VPN-адаптеру не удалось разрешить адреса через туннель."},
    {"coreTunnelTraffic", "The VPN adapter started, but traffic could not pass through it.",
     "VPN-адаптер запущен, но трафик через него не проходит."},
    {"coreAdapterBusy",
     "The VPN adapter is already in use. Close any other Orvel VPN session and retry.",
     "VPN-адаптер уже используется. Закройте другие сеансы Orvel VPN и повторите попытку."},
    {"coreAdapterNotReady",
     "Windows could not initialize the VPN adapter. Restart Windows and retry.",
     "Windows не удалось инициализировать VPN-адаптер. Перезапустите Windows и повторите "
     "попытку."},
    {"coreDriverBlocked", "Windows blocked the VPN driver. Contact the administrator of this PC.",
     "Windows заблокировала драйвер VPN. Обратитесь к администратору этого компьютера."},
    {"corePortBusy", "The VPN engine’s local port is already in use.",
     "Локальный порт VPN-движка уже занят."},
    {"vpnNetworkUnavailable",
     "The device has no usable network route. Try again when the network is ready.",
     "У устройства нет доступного сетевого маршрута. Повторите попытку, когда сеть будет "
     "готова."},
    {"coreAdmin", "Restart Orvel VPN as administrator to create the tunnel.",
     "Перезапустите Orvel VPN от имени администратора, чтобы создать туннель."},
    {"invalidDns", "Enter a valid IP address.", "Введите корректный IP-адрес."},
    {"invalidDomain", "Enter a domain, for example example.com.",
     "Введите домен, например example.com."},
    {"processError", "Could not read processes. Try refreshing the list.",
     "Не удалось получить список процессов. Попробуйте обновить список."},
    {"noProcesses", "No matching applications", "Подходящих приложений нет"},

    // Shell.
    {"back", "Back", "Назад"},
    {"settingsTab", "Settings", "Настройки"},
    {"quit", "Quit Orvel VPN", "Выйти из Orvel VPN"},
    {"trayHint", "Orvel VPN keeps running in the notification area. Quit it from there.",
     "Orvel VPN продолжает работать в области уведомлений. Закрыть его можно оттуда."},

    // Sign-in and session.
    {"tagline", "nothing ", "без "},
    {"taglineAccent", "extra", "лишнего"},
    {"welcome", "privacy", "приватность"},
    {"support", "Support", "Поддержка"},
    {"email", "Email", "Эл. почта"},
    {"emailHint", "you@example.com", "you@example.com"},
    {"password", "Password", "Пароль"},
    {"passwordHint", "Enter your password", "Введите пароль"},
    {"showPassword", "Show password", "Показать пароль"},
    {"hidePassword", "Hide password", "Скрыть пароль"},
    {"login", "Continue", "Продолжить"},
    {"websiteAccount", "{host} website", "Сайт {host}"},
    {"retry", "Try again", "Повторить"},
    {"loading", "Loading…", "Загрузка…"},
    {"logout", "Sign out", "Выйти"},
    {"devices", "Devices", "Устройства"},
    {"thisDevice", "This device", "Это устройство"},
    // The Russian text names another device: the dialog signs out a device from the list,
    // never this one.
    {"removeDevice", "Sign out this device?", "Выйти из аккаунта на другом устройстве?"},
    {"remove", "Remove", "Удалить"},
    {"cancel", "Cancel", "Отмена"},
    {"close", "Close", "Закрыть"},
    {"refresh", "Refresh", "Обновить"},
    {"account", "Your access", "Ваш доступ"},
    {"days", "{n} days", "{n} дн."},
    {"renew", "Renew", "Продлить"},

    // Connection screen.
    {"connect", "Connect", "Подключить"},
    {"disconnect", "Disconnect", "Отключить"},
    {"connecting", "Connecting…", "Подключение…"},
    {"disconnecting", "Disconnecting…", "Отключение…"},
    {"reconnecting", "Reconnecting…", "Переподключение…"},
    {"selectLocation", "Choose a location", "Выберите локацию"},
    {"locations", "Locations", "Локации"},
    {"subscriptionExpiredTitle", "Subscription expired", "Подписка истекла"},
    {"subscriptionExpiredSubtitle", "Renew on website to connect",
     "Продлите на сайте, чтобы подключиться"},
    {"locationsDisabled", "Locations unavailable", "Локации недоступны"},

    // Routing screen and app picker.
    {"splitTab", "Routing", "Маршрутизация"},
    {"rulesEnabled", "Split tunneling", "Сплит-туннелирование"},
    {"mode", "Routing mode", "Режим маршрутизации"},
    {"exclude", "Bypass VPN", "В обход VPN"},
    {"excludeDescription", "Selected apps and sites connect directly. Everything else uses VPN.",
     "Выбранные приложения и сайты подключаются напрямую. Всё остальное идёт через VPN."},
    {"include", "Only selected via VPN", "Только выбранное через VPN"},
    {"includeDescription",
     "Only selected apps and sites use VPN. Everything else connects directly.",
     "Только выбранные приложения и сайты используют VPN. Всё остальное подключается "
     "напрямую."},
    {"apps", "Applications", "Приложения"},
    {"emptyApps", "No applications yet", "Приложений пока нет"},
    {"addApp", "Add application", "Добавить приложение"},
    {"sites", "Websites", "Сайты"},
    {"emptySites", "No websites yet", "Сайтов пока нет"},
    {"addSite", "Add website", "Добавить сайт"},
    {"processes", "Running applications", "Запущенные приложения"},
    {"searchApps", "Search applications", "Поиск приложений"},
    {"selected", "Selected: {n}", "Выбрано: {n}"},
    {"domainHint", "example.com", "example.com"},
    {"save", "Save", "Сохранить"},

    // Settings screen.
    {"dns", "DNS server", "DNS-сервер"},
    {"automatic", "Automatic", "Автоматически"},
    {"customDns", "Custom DNS", "Свой DNS"},
    {"dnsHint", "IPv4 or IPv6 address", "Адрес IPv4 или IPv6"},
    {"language", "Language", "Язык"},
    {"systemLanguage", "System language", "Язык системы"},
    {"reserveRoutes", "Backup routes (test)", "Резервные маршруты (тест)"},
    {"reserveRoutesHint", "Enabled routes appear in Locations when available.",
     "Включённые маршруты появляются в списке локаций, когда они доступны."},
    {"logoutTitle", "Sign out of Orvel VPN?", "Выйти из Orvel VPN?"},
    {"logoutBody", "You will need your email and password to sign in again.",
     "Для повторного входа понадобятся адрес электронной почты и пароль."},

    // Tray menu and desktop notifications.
    {"trayLocation", "Location", "Локация"},
    {"notifyConnected", "Connected", "Подключено"},
    {"notifyReconnectingBody", "The connection dropped. Orvel VPN is connecting again.",
     "Соединение прервалось. Orvel VPN подключается снова."},
    {"notifyReconnected", "Reconnected", "Соединение восстановлено"},
    {"notifyLost", "Connection lost", "Соединение потеряно"},
    {"notifyFailed", "Could not connect", "Не удалось подключиться"},
    {"notifyUpdate", "Update available", "Доступно обновление"},
    {"notifyUpdateBody", "A new version is ready to install:", "Новая версия готова к установке:"},
    {"notifications", "Desktop notifications", "Уведомления на рабочем столе"},
    {"notificationsHint",
     "Shown from the tray when the window is hidden or the connection changes by itself.",
     "Показываются из трея, когда окно скрыто или подключение меняется само."},

    // Connection details and the locations list's latency and search.
    {"connectionDetails", "Connection details", "Сведения о подключении"},
    {"detailLocation", "Location", "Локация"},
    {"detailRoute", "Route", "Маршрут"},
    {"detailExitAddress", "Exit IP", "Внешний IP"},
    {"routeMain", "Main", "Основной"},
    {"latencyMs", "{n} ms", "{n} мс"},
    {"latencySpoken", "Latency {n} ms", "Задержка {n} мс"},
    {"searchLocations", "Search locations", "Поиск локаций"},
    {"noLocationsFound", "No locations match", "Подходящих локаций нет"},

    // Diagnostics (settings page entry and its dialog).
    {"diagnostics", "Diagnostics", "Диагностика"},
    {"diagnosticsAppVersion", "App version", "Версия приложения"},
    {"diagnosticsCoreVersion", "VPN engine (sing-box)", "VPN-движок (sing-box)"},
    {"diagnosticsChecking", "Checking…", "Проверка…"},
    {"diagnosticsFailures", "Recent connection failures", "Последние сбои подключения"},
    {"diagnosticsNoFailures", "No connection failures recorded.", "Сбоев подключения не записано."},
    {"diagnosticsLogUnreadable", "The failure log could not be read.",
     "Не удалось прочитать журнал сбоев."},
    {"diagnosticsReportHint",
     "The report leaves out your password, tokens and keys, the VLESS link, server addresses and "
     "the part of your email before the @.",
     "В отчёт не попадают пароль, токены и ключи, ссылка VLESS, адреса серверов и часть адреса "
     "почты до @."},
    {"copyReport", "Copy report", "Копировать отчёт"},
    {"reportCopied", "Report copied to the clipboard.", "Отчёт скопирован в буфер обмена."},
    {"coreVersionTimeout", "The VPN engine did not report its version in time.",
     "VPN-движок не сообщил свою версию вовремя."},
    {"coreVersionFailed", "The VPN engine did not report its version.",
     "VPN-движок не сообщил свою версию."},

    // Connect options (settings screen).
    {"connectOptions", "Connecting", "Подключение"},
    {"connectOnLaunch", "Connect when the app starts", "Подключаться при запуске приложения"},
    {"connectOnBoot", "Start when I sign in to the computer", "Запускать при входе в систему"},
    {"reconnectOnNetworkChange", "Reconnect when the network changes",
     "Переподключаться при смене сети"},
    {"sessionStartFailed", "Could not change starting with the system. Try again.",
     "Не удалось изменить запуск вместе с системой. Повторите попытку."},
};

// The support link is shown without its scheme ("t.me/…" rather than "https://t.me/…").
QString withoutScheme(const QString &url) {
    const qsizetype at = url.indexOf(QStringLiteral("://"));
    return at < 0 ? url : url.mid(at + 3);
}

// Decodes a table text and fills in the placeholders that come from the build settings. "{n}" is
// left in place, since its value is known only to the caller of count().
QString completed(const char *text) {
    QString result = QString::fromUtf8(text);
    // Texts without a brace are finished here and skip both searches. A text such as "{n} days"
    // goes on, but neither replacement finds anything in it.
    if (!result.contains(QLatin1Char('{'))) {
        return result;
    }
    // Each replacement changes every occurrence and does nothing when its placeholder is absent,
    // so a text may hold one, both or neither.
    result.replace(QStringLiteral("{host}"), QString::fromUtf8(build::kServiceHost));
    result.replace(QStringLiteral("{support}"),
                   withoutScheme(QString::fromUtf8(build::kSupportUrl)));
    return result;
}

// Orders rows by the bytes of their keys. Capitals come before small letters, and a key comes
// before a longer one that starts with it: "remove", then "removeDevice", then "renew". Sorting
// and searching must share this order, or the binary search misses rows that exist.
bool keyBefore(const Row *a, const Row *b) {
    return std::strcmp(a->key, b->key) < 0;
}

// The rows in key order, sorted once: a lookup decodes only the text it returns, so the first
// screen does not pay for converting the whole table. Of two rows with one key the later counts.
const std::vector<const Row *> &rowsByKey() {
    // The initialiser of a local static runs once, on the first call, and the language makes other
    // threads wait for it to finish. Later calls return the same vector, which is not changed
    // again.
    static const std::vector<const Row *> rows = [] {
        std::vector<const Row *> sorted;
        sorted.reserve(std::size(kRows));
        // The loop variable has to be a reference: the address stored below must be that of the
        // row in the table, not of a copy that ends with each pass.
        for (const Row &row : kRows) {
            sorted.push_back(&row);
        }
        // The sort must be stable. Rows with equal keys then keep their table order, and this is
        // what lets findRow take the last of them as the later one.
        std::stable_sort(sorted.begin(), sorted.end(), keyBefore);
        return sorted;
    }();
    return rows;
}

// Finds the row for a key by binary search, or returns null when there is none. The match is exact
// and depends on case. The returned row lives in the static table, so the caller may keep the
// pointer.
const Row *findRow(const QString &key) {
    // Keys are ASCII; anything else is no key.
    QByteArray ascii;
    ascii.reserve(key.size());
    for (const QChar c : key) {
        // A zero character is refused along with non-ASCII ones because strcmp stops at it:
        // "save", a zero and more text would otherwise match the row "save".
        if (c.unicode() == 0 || c.unicode() > 0x7f) {
            return nullptr;
        }
        ascii.append(char(c.unicode()));
    }
    // The probe only borrows the bytes, which QByteArray ends with a zero as strcmp needs. It is
    // valid while `ascii` lives and stays unchanged. The texts can be null, since the comparison
    // reads the key alone.
    const Row probe{ascii.constData(), nullptr, nullptr};
    const std::vector<const Row *> &rows = rowsByKey();
    // Gives the first row with a greater key, so a match, if there is one, sits just before it.
    // For "remove" that is "removeDevice", and the row before is "remove". For "removed" it lands
    // further on, and the row before is "removeDevice", which the comparison below rejects.
    const auto after = std::upper_bound(rows.begin(), rows.end(), &probe, keyBefore);
    // The first test has to come first: when the key sorts before the whole table, as "about" or
    // an empty key does, there is no row to step back to.
    if (after == rows.begin() || std::strcmp((*(after - 1))->key, probe.key) != 0) {
        return nullptr;
    }
    return *(after - 1);
}

// Accepts just the bare codes in small letters, so "RU" and "ru-RU" are refused. It guards the key
// list; text() doesn't ask it and falls back to English instead.
bool holdsLanguage(const QString &languageCode) {
    return languageCode == u"en" || languageCode == u"ru";
}

// Deprecated ISO 639 language subtags and their preferred values (IANA language subtag
// registry), as the UI toolkit canonicalises them.
struct Replaced {
    // Compared as a whole and with case, so it has to be a bare subtag in small letters.
    const char *code;
    // Returned as it stands, without being looked up again, so it must already be the final form.
    const char *current;
};
// The order is free, since the table is scanned from the start and the first match counts. Several
// old codes may share one new code, as "ktr" and "kzj" both give "dtp". No new code appears among
// the old ones, so a single pass is enough. Neither "en" nor "ru" stands on either side, so these
// entries change the stored language code but not which text column is used.
const Replaced kDeprecatedLanguages[] = {
    {"in", "id"},   {"iw", "he"},   {"ji", "yi"},   {"jw", "jv"},   {"mo", "ro"},   {"aam", "aas"},
    {"adp", "dz"},  {"aue", "ktz"}, {"ayx", "nun"}, {"bgm", "bcg"}, {"bjd", "drl"}, {"ccq", "rki"},
    {"cjr", "mom"}, {"cka", "cmr"}, {"cmk", "xch"}, {"coy", "pij"}, {"cqu", "quh"}, {"drh", "khk"},
    {"drw", "prs"}, {"gav", "dev"}, {"gfx", "vaj"}, {"ggn", "gvr"}, {"gti", "nyc"}, {"guv", "duz"},
    {"hrr", "jal"}, {"ibi", "opa"}, {"ilw", "gal"}, {"jeg", "oyb"}, {"kgc", "tdf"}, {"kgh", "kml"},
    {"koj", "kwv"}, {"krm", "bmf"}, {"ktr", "dtp"}, {"kvs", "gdj"}, {"kwq", "yam"}, {"kxe", "tvd"},
    {"kzj", "dtp"}, {"kzt", "dtp"}, {"lii", "raq"}, {"lmm", "rmx"}, {"meg", "cir"}, {"mst", "mry"},
    {"mwj", "vaj"}, {"myt", "mry"}, {"nad", "xny"}, {"ncp", "kdz"}, {"nnx", "ngv"}, {"nts", "pij"},
    {"oun", "vaj"}, {"pcr", "adx"}, {"pmc", "huw"}, {"pmu", "phr"}, {"ppa", "bfy"}, {"ppr", "lcq"},
    {"pry", "prt"}, {"puz", "pub"}, {"sca", "hle"}, {"skk", "oyb"}, {"tdu", "dtp"}, {"thc", "tpo"},
    {"thx", "oyb"}, {"tie", "ras"}, {"tkk", "twm"}, {"tlw", "weo"}, {"tmp", "tyj"}, {"tne", "kak"},
    {"tnf", "prs"}, {"tsf", "taj"}, {"uok", "ema"}, {"xba", "cax"}, {"xia", "acn"}, {"xkh", "waw"},
    {"xsj", "suj"}, {"ybd", "rki"}, {"yma", "lrr"}, {"ymt", "mtm"}, {"yos", "zom"}, {"yuu", "yug"},
};

} // namespace

// Takes just the language of the locale; its script and territory play no part. A language without
// a column here is still kept as the code, and its texts come out in English.
DesktopStrings DesktopStrings::of(const QLocale &locale) {
    return DesktopStrings(canonicalLanguageCode(QLocale::languageToCode(locale.language())));
}

DesktopStrings DesktopStrings::forLanguage(const QString &languageCode) {
    // The language before any region ("pt-BR", "zh_CN"). A plain scan: this runs before the
    // first frame, where compiling a regular expression costs more than the whole lookup.
    qsizetype end = 0;
    // The size is tested before the character is read, so a tag without a separator runs to its
    // end and is used whole. An empty tag stops at 0 and gives an empty code, which reads the
    // English texts.
    while (end < languageCode.size() && languageCode[end] != QLatin1Char('-') &&
           languageCode[end] != QLatin1Char('_')) {
        ++end;
    }
    // The cut comes before the replacement because the table holds bare languages: "iw_IL" is cut
    // to "iw" and then becomes "he". Case is kept, so "RU" does not select Russian.
    return DesktopStrings(canonicalLanguageCode(languageCode.left(end)));
}

// Replaces a deprecated language code with its current one and returns any other code unchanged,
// including an empty or unknown one. It expects the language alone: "iw-IL" matches no entry and
// comes back as it is.
QString DesktopStrings::canonicalLanguageCode(const QString &code) {
    for (const Replaced &entry : kDeprecatedLanguages) {
        if (code == QLatin1StringView(entry.code)) {
            return QString::fromLatin1(entry.current);
        }
    }
    return code;
}

// The same languages as in holdsLanguage, written out a second time. The two have to change
// together, or a language offered here would get an empty list from keys().
QStringList DesktopStrings::supportedLanguages() {
    return {QStringLiteral("en"), QStringLiteral("ru")};
}

// Lists each key once, in byte order rather than table order. Both languages share the rows, so
// the list is the same for either; the code only decides whether there is a list at all. A tag
// with a region, such as "ru-RU", gives an empty one, as nothing is cut off here.
QStringList DesktopStrings::keys(const QString &languageCode) {
    QStringList result;
    if (!holdsLanguage(languageCode)) {
        return result;
    }
    for (const Row *row : rowsByKey()) {
        const QString key = QString::fromLatin1(row->key);
        // Comparing with the last key is enough to drop duplicates, because sorting has put equal
        // keys side by side. The empty test must come first: constLast() needs at least one
        // element.
        if (result.isEmpty() || result.constLast() != key) {
            result.append(key);
        }
    }
    return result;
}

QString DesktopStrings::text(const QString &key) const {
    const Row *row = findRow(key);
    if (!row) {
        // Returning the key keeps an unlisted one visible on screen instead of leaving a blank,
        // and lets a caller pass on text that is not a key. Placeholders in it are not filled in.
        return key;
    }
    // Only an exact "ru" picks the Russian column. The text is decoded and completed anew on each
    // call, so the caller gets a string of its own.
    return completed(m_languageCode == u"ru" ? row->ru : row->en);
}

// Looks up a text and puts a number in place of "{n}": "latencyMs" with 45 gives "45 ms" in
// English. A text without the placeholder is returned unchanged.
QString DesktopStrings::count(const QString &key, qint64 n) const {
    // The replacement works on the temporary string from text(), so the table stays as it is. The
    // number is written in plain digits with no grouping, whatever the language: 1200 becomes
    // "1200".
    return text(key).replace(QStringLiteral("{n}"), QString::number(n));
}

} // namespace orvel
