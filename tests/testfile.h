// A small file a test hands to a program: a names file, a token, a password.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// Written whole with `permissions` (owner only by default, as the programs want their secrets).
[[nodiscard]] inline bool writeTestFile(const QString& path, const QByteArray& content,
                                        QFileDevice::Permissions permissions =
                                            QFileDevice::ReadOwner | QFileDevice::WriteOwner)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(content) == content.size() && file.setPermissions(permissions);
}
