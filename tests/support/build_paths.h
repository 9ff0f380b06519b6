#pragma once

// Where the build puts the programs the tests start.

#include <QDir>
#include <QString>

namespace orvel::testing {

// The stand-in core, beside the client executable in <build>/bin/core.
inline QString fakeCorePath() {
#ifdef Q_OS_WIN
    const QString name = QStringLiteral("bin/core/sing-box.exe");
#else
    const QString name = QStringLiteral("bin/core/sing-box");
#endif
    return QDir(qEnvironmentVariable("ORVEL_BUILD_DIR")).filePath(name);
}

} // namespace orvel::testing
