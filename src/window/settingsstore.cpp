#include "settingsstore.h"

#include "controls.h"
#include "job/numbers.h"
#include "platform/joberror.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QScrollBar>
#include <QSettings>

#include <optional>

namespace {

/// The store as this program's user sees it, never the system-wide defaults beside it.
class SettingsGroup
{
public:
    SettingsGroup()
        : m_store(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Mosark by Orvantel"))
    {
        m_store.setFallbacksEnabled(false);
        m_store.beginGroup(QStringLiteral("Settings"));
    }

    QSettings &store() { return m_store; }

private:
    QSettings m_store;
};

/// The program writes every value as text. A value that the store reads as anything else (an
/// unquoted "a,b" is a list, "@Rect(...)" a rectangle, a damaged "@Variant(...)" nothing at
/// all) was not written by it and leaves its control alone.
std::optional<QString> storedText(QSettings &store, const char *key)
{
    const QVariant value = store.value(QLatin1String(key));
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    return value.toString();
}

/// A number as text, rounded half to even into 16 bits.
std::optional<int> storedNumber(QSettings &store, const char *key)
{
    const std::optional<QString> text = storedText(store, key);
    if (!text)
        return std::nullopt;
    try {
        return toInt16(StrictNumber(*text));
    } catch (const JobError &) {
        return std::nullopt;
    }
}

/// "True" or "False" in any letter case, or a number that is true unless 0.
std::optional<bool> storedTruth(QSettings &store, const char *key)
{
    const std::optional<QString> text = storedText(store, key);
    if (!text)
        return std::nullopt;
    if (text->compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return true;
    if (text->compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
        return false;
    try {
        return StrictNumber(*text) != 0;
    } catch (const JobError &) {
        return std::nullopt;
    }
}

/// Every key of the store with the input it holds, in the order they are read. "Difference"
/// is never read: the store has always held the output size factor under that key too.
struct StoredInput
{
    const char *key;
    Control input;
    bool read = true;
};

constexpr StoredInput StoredInputs[] = {
    {"Main", Control::Text1},           {"Source", Control::Text2},
    {"Destination", Control::Text7},    {"Limit", Control::Text8},
    {"Subgrid", Control::Text9},        {"Horizontal", Control::Text3},
    {"Vertical", Control::Text4},       {"Size", Control::Text6},
    {"Factor", Control::Text5},         {"Difference", Control::Text5, false},
    {"Random", Control::HScroll1},      {"Auto", Control::Check1},
    {"Deterministic", Control::Check2}, {"Notmore", Control::Check3},
    {"Idle", Control::Check4},          {"Soft", Control::Option1},
    {"Normal", Control::Option2},       {"Hard", Control::Option3},
};

/// Puts the stored value into its control when it is valid for it; anything else leaves the
/// control as it is.
void load(QSettings &store, const char *key, QObject *input)
{
    if (auto *field = qobject_cast<QLineEdit *>(input)) {
        if (const std::optional<QString> text = storedText(store, key))
            field->setText(*text);
    } else if (auto *slider = qobject_cast<QScrollBar *>(input)) {
        const std::optional<int> value = storedNumber(store, key);
        if (value && *value >= slider->minimum() && *value <= slider->maximum())
            slider->setValue(*value);
    } else if (auto *box = qobject_cast<QCheckBox *>(input)) {
        const std::optional<int> value = storedNumber(store, key);
        if (value && *value >= 0 && *value <= 2)
            setCheckValue(box, *value);
    } else if (auto *option = qobject_cast<QRadioButton *>(input)) {
        if (const std::optional<bool> on = storedTruth(store, key))
            setOptionValue(option, *on);
    }
}

/// A field as its text, a check box or the slider as a decimal number, an option as "True" or
/// "False".
QString storedForm(const QObject *input)
{
    if (const auto *field = qobject_cast<const QLineEdit *>(input))
        return field->text();
    if (const auto *option = qobject_cast<const QRadioButton *>(input))
        return option->isChecked() ? QStringLiteral("True") : QStringLiteral("False");
    return QString::number(inputValue(input));
}

} // namespace

void loadSettings(const FormControls &controls)
{
    SettingsGroup group;
    for (const StoredInput &stored : StoredInputs) {
        if (stored.read)
            load(group.store(), stored.key, controls.control(stored.input));
    }
}

void saveSettings(const FormControls &controls)
{
    SettingsGroup group;
    QSettings &store = group.store();
    for (const StoredInput &stored : StoredInputs)
        store.setValue(QLatin1String(stored.key), storedForm(controls.control(stored.input)));
    store.sync();
    // A format error is the damaged file that sync() read before writing over it; only an
    // access error means the inputs were not written.
    if (store.status() == QSettings::AccessError)
        qWarning("Mosark: the settings could not be written to %s", qPrintable(store.fileName()));
}
