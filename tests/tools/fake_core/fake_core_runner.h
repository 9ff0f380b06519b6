/*
 * Starts a child process on files written to a temporary folder and collects what it prints, so
 * that tests can wait on it and compare. CoreRun writes both files and launches in its
 * constructor; its read methods add new output to buffers that last as long as the object, and the
 * destructor ends a process still running.
 */
#pragma once

// Runs the stand-in core as a child process with a script, as the client would.

#include "support/build_paths.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace fakecore::testing {

inline QString corePath() {
    return orvel::testing::fakeCorePath();
}

inline QByteArray builderDocument() {
    QFile file(qEnvironmentVariable("FAKE_CORE_DOCUMENT"));
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("the builder document fixture is missing");
    }
    return file.readAll();
}

class CoreRun {
public:
    // Writes the document and script into a fresh folder and starts the core with `args`, in
    // which "FILE" stands for the document's path.
    CoreRun(const QStringList &args, const QByteArray &script, const QByteArray &document) {
        writeFile(QStringLiteral("config.json"), document);
        writeFile(QStringLiteral("script.txt"), script);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ORVEL_FAKE_CORE_SCRIPT"), path(QStringLiteral("script.txt")));
        m_process.setProcessEnvironment(env);
        m_process.setWorkingDirectory(m_dir.path());
        QStringList resolved = args;
        resolved.replaceInStrings(QStringLiteral("FILE"), path(QStringLiteral("config.json")));
        m_process.start(corePath(), resolved);
        if (!m_process.waitForStarted(5000)) {
            qFatal("the stand-in core did not start");
        }
    }
    ~CoreRun() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    QString path(const QString &name) const { return m_dir.filePath(name); }
    QProcess &process() { return m_process; }

    // Also false when the process is already known to have ended, so a second call after a success
    // fails.
    bool finish(int ms = 10000) { return m_process.waitForFinished(ms); }

    // Standard error so far, as lines.
    QStringList errLines() {
        // Reading drains the process, so the bytes are kept and the full text is decoded each
        // time. A last line still being written counts as a line.
        m_err += m_process.readAllStandardError();
        return QString::fromUtf8(m_err).split('\n', Qt::SkipEmptyParts);
    }
    QByteArray out() {
        m_out += m_process.readAllStandardOutput();
        return m_out;
    }

    // Waits until a line of standard error matches.
    bool waitForLine(const QRegularExpression &pattern, int ms = 5000) {
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) {
            for (const QString &line : errLines()) {
                if (pattern.match(line).hasMatch()) {
                    return true;
                }
            }
            if (m_process.state() == QProcess::NotRunning) {
                break;
            }
            // Standard output is the default read channel, so text on standard error does not end
            // this wait; the 50 ms cap sets the polling pace.
            m_process.waitForReadyRead(50);
        }
        // Output may arrive between the last read and the exit or deadline, so look once more.
        for (const QString &line : errLines()) {
            if (pattern.match(line).hasMatch()) {
                return true;
            }
        }
        return false;
    }

private:
    void writeFile(const QString &name, const QByteArray &bytes) {
        QFile file(path(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
            qFatal("cannot write the test files");
        }
    }

    // Declared before the process, so it is destroyed after it and the folder outlives the child.
    QTemporaryDir m_dir;
    QProcess m_process;
    QByteArray m_err;
    QByteArray m_out;
};

} // namespace fakecore::testing
