#pragma once

// The client's one dark, branded look: colours by role, type, and the palette, style sheet and
// style that every screen is drawn with.

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QProxyStyle>
#include <QString>

class QApplication;
class QWidget;

namespace orvel {

// Colours by role (ARGB).
struct OrvelPalette {
    static constexpr QRgb pageBackground = 0xFF101014;
    static constexpr QRgb surface = 0xFF19191F;
    static constexpr QRgb raisedSurface = 0xFF232229;
    static constexpr QRgb outline = 0xFF2B2832;
    static constexpr QRgb outlineVariant = 0xFF25222B;
    static constexpr QRgb accent = 0xFFA83C63;
    static constexpr QRgb accentContainer = 0xFF5D0E26;
    static constexpr QRgb lightAccent = 0xFFE4A1BA;
    static constexpr QRgb selectedTile = 0xFF301923;
    static constexpr QRgb text = 0xFFF5F0F3;
    static constexpr QRgb mutedText = 0xFFA8A2AF;
    static constexpr QRgb hintText = 0xFF8E8794;
    static constexpr QRgb error = 0xFFEF4444;
    static constexpr QRgb onAccent = 0xFFFFFFFF;
};

inline QColor orvelColor(QRgb argb) {
    return QColor::fromRgba(argb);
}
// `argb` with its alpha replaced by `opacity` (0..1).
QColor orvelColor(QRgb argb, qreal opacity);

// Sizes of the themed components, in logical pixels.
struct OrvelMetrics {
    static constexpr int mainButtonHeight = 52;
    static constexpr int filledButtonHeight = 50;
    static constexpr int outlinedButtonHeight = 46;
    static constexpr int textButtonHeight = 40;
    static constexpr int iconButtonSize = 40;
    static constexpr int buttonRadius = 16;
    static constexpr int mainButtonFontPx = 16;
    static constexpr int buttonFontPx = 14;
    static constexpr int textButtonFontPx = 14;
    static constexpr int bodyFontPx = 14;
    static constexpr int cardRadius = 20;
    static constexpr int dialogRadius = 20;
    static constexpr int dialogTitleFontPx = 18;
    static constexpr int dialogContentFontPx = 14;
    static constexpr int inputRadius = 16;
    static constexpr int headlineSmallFontPx = 24;
    static constexpr int tooltipDelayMs = 500;
    static constexpr int navigationLabelFontPx = 11;
    static constexpr int navigationIconPx = 21;
    static constexpr qreal navigationIndicatorOpacity = 0.16;
};

// Families tried in order; the first one installed wins. Noto Sans (Latin and Cyrillic) stands
// in for Segoe UI where Windows' own font is missing. Needs the application to exist; the
// choice is made once per process.
QStringList orvelFontCandidates();
QString orvelFontFamily();
QFont orvelFont(int pixelSize, QFont::Weight weight = QFont::Normal);

// Role names set as the `orvelRole` property; the style sheet picks them up.
namespace OrvelRole {
inline constexpr const char *card = "card";
inline constexpr const char *dialog = "dialog";
inline constexpr const char *dialogTitle = "dialogTitle";
inline constexpr const char *dialogContent = "dialogContent";
inline constexpr const char *snackBar = "snackBar";
// A message that reports a failure: the same bar, edged in the error colour.
inline constexpr const char *snackBarError = "snackBarError";
inline constexpr const char *appBar = "appBar";
inline constexpr const char *appBarTitle = "appBarTitle";
inline constexpr const char *fieldLabel = "fieldLabel";
inline constexpr const char *muted = "muted";
inline constexpr const char *error = "error";
inline constexpr const char *sheet = "sheet";
inline constexpr const char *navigationBar = "navigationBar";
} // namespace OrvelRole

// Sets the role and re-applies the style sheet to the widget.
void setOrvelRole(QWidget *widget, const char *role);

// The base style under the sheet: Fusion's geometry with the client's marks (check boxes,
// radio marks), focus handling and tooltip timing.
class OrvelStyle : public QProxyStyle {
    Q_OBJECT
public:
    OrvelStyle();

    int styleHint(StyleHint hint, const QStyleOption *option = nullptr,
                  const QWidget *widget = nullptr,
                  QStyleHintReturn *returnData = nullptr) const override;
    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget = nullptr) const override;
    int pixelMetric(PixelMetric metric, const QStyleOption *option = nullptr,
                    const QWidget *widget = nullptr) const override;
};

struct OrvelTheme {
    QPalette palette;
    QString styleSheet;
    QFont font;
};

OrvelTheme buildOrvelVpnTheme();

// Installs the theme on the application: style, palette, font and style sheet.
void installOrvelVpnTheme(QApplication &app);
// The same in steps, for start-up: the first frame (the loading screen) is drawn with the style
// and the palette alone; it shows no text and no widget the style sheet dresses, so the sheet
// (parsed and matched against every widget) and the fonts (finding the family loads the whole
// font database) follow it.
void installOrvelVpnLook(QApplication &app);
void installOrvelVpnStyleSheet(QApplication &app);
void installOrvelVpnFonts();

} // namespace orvel
