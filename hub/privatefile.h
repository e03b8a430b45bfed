// Files that hold a secret (the access token, the broker password): refused when others than
// their owner may read or write them.
#pragma once

#include <QByteArray>
#include <QString>
#include <variant>

namespace hub {

// The file's content, at most `longest` bytes, or why it is refused.
[[nodiscard]] std::variant<QByteArray, QString> readPrivateFile(const QString& path,
                                                                qint64 longest);

} // namespace hub
