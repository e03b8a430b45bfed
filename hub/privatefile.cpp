#include "privatefile.h"

#include <QFile>

namespace hub {

std::variant<QByteArray, QString> readPrivateFile(const QString& path, qint64 longest)
{
    using Content = std::variant<QByteArray, QString>;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Content(std::in_place_index<1>, file.errorString());
    // Anyone else who can read the secret can use it; anyone who can write it can lock everyone
    // out.
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::ReadOther |
                                            QFileDevice::WriteGroup | QFileDevice::WriteOther;
    if (file.permissions() & others)
        return Content(std::in_place_index<1>,
                       QStringLiteral("readable or writable by others than its owner "
                                      "(chmod 600 it)"));
    QByteArray content = file.read(longest + 1);
    if (content.size() > longest)
        return Content(std::in_place_index<1>, QStringLiteral("more than %1 bytes").arg(longest));
    return Content(std::in_place_index<0>, std::move(content));
}

} // namespace hub
