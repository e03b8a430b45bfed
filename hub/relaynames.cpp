#include "relaynames.h"

#include "qttexts.h"
#include "statebody.h"
#include "texts.h"

#include <QFile>
#include <QSettings>
#include <algorithm>

namespace hub {

namespace {

const QString relaysGroup = QStringLiteral("relays");
const QString pulseGroup = QStringLiteral("pulse");
const QString interlockGroup = QStringLiteral("interlock");
const QString maxOnGroup = QStringLiteral("max-on");

// The relay a key names: exactly "1".."16".
[[nodiscard]] std::optional<int> relayKey(const QString& key)
{
    const auto n = relay::wholeNumberIn(key, 1, relay::relayCount);
    if (!n || key != QString::number(*n))
        return std::nullopt;
    return static_cast<int>(*n);
}

[[nodiscard]] bool plainText(const QString& name)
{
    return std::none_of(name.cbegin(), name.cend(), [](QChar c) {
        return c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
               c == QChar::ParagraphSeparator;
    });
}

// A value as written: QSettings splits an unquoted one at its commas.
[[nodiscard]] QString valueText(const QVariant& value)
{
    return value.typeId() == QMetaType::QStringList ? value.toStringList().join(QLatin1Char(','))
                                                    : value.toString();
}

// The [interlock] and [max-on] sections into `rules`; why not, naming the key.
[[nodiscard]] std::optional<QString> readRules(QSettings& settings, SafetyRules& rules)
{
    settings.beginGroup(interlockGroup);
    const QStringList groupNames = settings.childKeys();
    for (const QString& name : groupNames) {
        const QString where = QStringLiteral("[%1] key \"%2\"").arg(interlockGroup, name);
        if (name.toUcs4().size() > RelayNames::longestName || !plainText(name))
            return where + QStringLiteral(": a group name is 1 to %1 characters of plain text")
                               .arg(RelayNames::longestName);
        const auto relays = SafetyRules::parseGroup(valueText(settings.value(name)));
        if (const QString* why = std::get_if<QString>(&relays))
            return where + QStringLiteral(": ") + *why;
        if (const auto why = rules.addGroup(name, std::get<RelayMask>(relays)))
            return where + QStringLiteral(": ") + *why;
    }
    settings.endGroup();
    settings.beginGroup(maxOnGroup);
    const QStringList maxOnKeys = settings.childKeys();
    for (const QString& key : maxOnKeys) {
        const QString where = QStringLiteral("[%1] key \"%2\"").arg(maxOnGroup, key);
        const auto n = relayKey(key);
        if (!n)
            return where + QStringLiteral(": not a relay number 1..16");
        const auto length = SafetyRules::parseMaxOn(valueText(settings.value(key)));
        if (!length)
            return where + QStringLiteral(": a max-on is a whole number of milliseconds, 1 to %1")
                               .arg(SafetyRules::longestMaxOn.count());
        rules.setMaxOn(*n, *length);
    }
    settings.endGroup();
    return std::nullopt;
}

} // namespace

RelayNames::RelayNames()
{
    for (int n = 1; n <= relay::relayCount; ++n)
        setName(n, QStringLiteral("Relay %1").arg(n));
}

void RelayNames::setName(int relay, const QString& name)
{
    names[relay - 1] = name;
    jsonNames[relay - 1] = jsonString(name);
}

QString RelayNames::name(int relay) const
{
    return relay::isRelayNumber(relay) ? names[relay - 1] : QString();
}

std::chrono::milliseconds RelayNames::defaultPulse(int relay) const
{
    return givenPulse(relay).value_or(fallbackPulse);
}

std::optional<std::chrono::milliseconds> RelayNames::givenPulse(int relay) const
{
    return relay::isRelayNumber(relay) ? pulses[relay - 1] : std::nullopt;
}

std::variant<RelayNames, QString> RelayNames::load(const QString& path)
{
    const auto failure = [&](const QString& reason) {
        return QStringLiteral("names file %1: %2").arg(path, reason);
    };
    // QSettings takes a missing or unreadable file for an empty one.
    if (QFile file(path); !file.open(QIODevice::ReadOnly))
        return failure(file.errorString());
    QSettings settings(path, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError)
        return failure(QStringLiteral("not an INI file QSettings can read"));

    for (const QString& key : settings.childKeys())
        return failure(QStringLiteral("key \"%1\" outside a section").arg(key));
    for (const QString& group : settings.childGroups()) {
        if (group != relaysGroup && group != pulseGroup && group != interlockGroup &&
            group != maxOnGroup)
            return failure(QStringLiteral("unknown section [%1]").arg(group));
    }

    RelayNames names;
    for (const QString& group : {relaysGroup, pulseGroup}) {
        settings.beginGroup(group);
        if (const QStringList nested = settings.childGroups(); !nested.isEmpty())
            return failure(QStringLiteral("unknown key [%1] %2").arg(group, nested.constFirst()));
        for (const QString& key : settings.childKeys()) {
            const QString where = QStringLiteral("[%1] key \"%2\"").arg(group, key);
            const auto n = relayKey(key);
            if (!n)
                return failure(where + QStringLiteral(": not a relay number 1..16"));
            const QVariant value = settings.value(key);
            if (value.typeId() != QMetaType::QString)
                return failure(where + QStringLiteral(": a value with a comma must be quoted"));
            const QString text = value.toString();
            if (group == relaysGroup) {
                const auto length = text.toUcs4().size();
                if (length < 1 || length > longestName || !plainText(text))
                    return failure(where + QStringLiteral(": a name is 1 to %1 characters of "
                                                          "plain text")
                                               .arg(longestName));
                names.setName(*n, text);
            } else {
                const auto ms = relay::wholeNumberIn(text, 1, longestPulse.count());
                if (!ms)
                    return failure(where + QStringLiteral(": a pulse is a whole number of "
                                                          "milliseconds, 1 to %1")
                                               .arg(longestPulse.count()));
                names.pulses[*n - 1] = std::chrono::milliseconds(*ms);
            }
        }
        settings.endGroup();
    }
    for (const QString& group : {interlockGroup, maxOnGroup}) {
        settings.beginGroup(group);
        const QStringList nested = settings.childGroups();
        settings.endGroup();
        if (!nested.isEmpty())
            return failure(QStringLiteral("unknown key [%1] %2").arg(group, nested.constFirst()));
    }
    if (const auto reason = readRules(settings, names.safety))
        return failure(*reason);
    for (int n = 1; n <= relay::relayCount; ++n) {
        if (const QString group = names.safety.groupName(n); !group.isEmpty())
            names.jsonGroups[n - 1] = jsonString(group);
    }
    return names;
}

} // namespace hub
