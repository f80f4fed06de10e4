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

void load(QSettings &store, const char *key, QLineEdit *field)
{
    if (const std::optional<QString> text = storedText(store, key))
        field->setText(*text);
}

void load(QSettings &store, const char *key, QScrollBar *slider)
{
    const std::optional<int> value = storedNumber(store, key);
    if (value && *value >= slider->minimum() && *value <= slider->maximum())
        slider->setValue(*value);
}

void load(QSettings &store, const char *key, QCheckBox *box)
{
    const std::optional<int> value = storedNumber(store, key);
    if (value && *value >= 0 && *value <= 2)
        setCheckValue(box, *value);
}

void load(QSettings &store, const char *key, QRadioButton *option)
{
    if (const std::optional<bool> on = storedTruth(store, key))
        setOptionValue(option, *on);
}

void save(QSettings &store, const char *key, const QLineEdit *field)
{
    store.setValue(QLatin1String(key), field->text());
}

void save(QSettings &store, const char *key, const QScrollBar *slider)
{
    store.setValue(QLatin1String(key), QString::number(slider->value()));
}

void save(QSettings &store, const char *key, const QCheckBox *box)
{
    store.setValue(QLatin1String(key), QString::number(checkValue(box)));
}

void save(QSettings &store, const char *key, const QRadioButton *option)
{
    store.setValue(QLatin1String(key),
                   option->isChecked() ? QStringLiteral("True") : QStringLiteral("False"));
}

} // namespace

void loadSettings(const FormControls &c)
{
    SettingsGroup group;
    QSettings &store = group.store();
    load(store, "Main", c.Text1);
    load(store, "Source", c.Text2);
    load(store, "Destination", c.Text7);
    load(store, "Limit", c.Text8);
    load(store, "Subgrid", c.Text9);
    load(store, "Horizontal", c.Text3);
    load(store, "Vertical", c.Text4);
    load(store, "Size", c.Text6);
    load(store, "Factor", c.Text5);
    load(store, "Random", c.HScroll1);
    load(store, "Auto", c.Check1);
    load(store, "Deterministic", c.Check2);
    load(store, "Notmore", c.Check3);
    load(store, "Idle", c.Check4);
    load(store, "Soft", c.Option1);
    load(store, "Normal", c.Option2);
    load(store, "Hard", c.Option3);
}

void saveSettings(const FormControls &c)
{
    SettingsGroup group;
    QSettings &store = group.store();
    save(store, "Main", c.Text1);
    save(store, "Source", c.Text2);
    save(store, "Destination", c.Text7);
    save(store, "Limit", c.Text8);
    save(store, "Subgrid", c.Text9);
    save(store, "Horizontal", c.Text3);
    save(store, "Vertical", c.Text4);
    save(store, "Size", c.Text6);
    save(store, "Factor", c.Text5);
    // Never read back; the store has always held the output size factor under this key too.
    save(store, "Difference", c.Text5);
    save(store, "Auto", c.Check1);
    save(store, "Deterministic", c.Check2);
    save(store, "Notmore", c.Check3);
    save(store, "Idle", c.Check4);
    save(store, "Soft", c.Option1);
    save(store, "Normal", c.Option2);
    save(store, "Hard", c.Option3);
    save(store, "Random", c.HScroll1);
    store.sync();
    // A format error is the damaged file that sync() read before writing over it; only an
    // access error means the inputs were not written.
    if (store.status() == QSettings::AccessError)
        qWarning("Mosark: the settings could not be written to %s", qPrintable(store.fileName()));
}
