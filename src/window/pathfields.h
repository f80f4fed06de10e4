#pragma once

#include <QObject>

class QFileSystemModel;
class QLineEdit;

/// Drops and path completion on the three path fields, and the trailing "/" that keeps the two
/// folder fields naming a folder.
class PathField : public QObject
{
    Q_OBJECT

public:
    enum class Kind { File, Folder };

    /// Makes field take dropped files and folders: its text becomes the first one's path, with
    /// "/" appended for a folder field. A folder field also gets a final "/" when the user
    /// leaves it. The field owns what this installs.
    static void install(QLineEdit *field, Kind kind);

    /// Completes file-system paths while the user types into field, absolute or relative to the
    /// working directory.
    static void enableCompletion(QLineEdit *field, QFileSystemModel *fileSystem);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    PathField(QLineEdit *field, Kind kind);

    QLineEdit *m_field;
    Kind m_kind;
};
