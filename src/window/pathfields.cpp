#include "pathfields.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QDir>
#include <QDropEvent>
#include <QFileSystemModel>
#include <QFocusEvent>
#include <QLineEdit>
#include <QMimeData>

#include <optional>

namespace {

/// The path of the first file or folder in a drag's file list.
std::optional<QString> firstDroppedPath(const QMimeData *data)
{
    for (const QUrl &url : data->urls())
        if (url.isLocalFile())
            return url.toLocalFile();
    return std::nullopt;
}

/// The folder that path names before its last part, resolved against the working directory.
QString folderOf(const QString &path)
{
    return QDir::cleanPath(QDir::current().absoluteFilePath(path.left(path.lastIndexOf(u'/') + 1)));
}

/// Completes paths relative to the working directory as well as absolute ones, and offers a
/// relative path back in the form it was typed: "./so" becomes "./source_pictures".
class PathCompleter : public QCompleter
{
public:
    PathCompleter(QFileSystemModel *fileSystem, QObject *parent)
        : QCompleter(fileSystem, parent), m_fileSystem(fileSystem)
    {
        // Qt shows the completions of a folder listed after it was typed only for an absolute
        // path, the form it compares the listed folder with.
        connect(fileSystem, &QFileSystemModel::directoryLoaded, this,
                [this](const QString &folder) {
                    const QString typed = completionPrefix();
                    if (widget() && widget()->hasFocus() && !typed.isEmpty() &&
                        !QDir::isAbsolutePath(typed) && !popup()->isVisible() &&
                        folderOf(typed) == folder)
                        complete();
                });
    }

    QStringList splitPath(const QString &path) const override
    {
        // The folders are resolved against the working directory; the last part is what is
        // being typed.
        QString folder = folderOf(path);
        // The model lists a folder once asked for it, which happens on its own only to a path
        // typed up to it part by part; a relative or a pasted path names many parts at once.
        m_fileSystem->index(folder);
        if (QDir::isAbsolutePath(path))
            return QCompleter::splitPath(path);
        if (!folder.endsWith(u'/'))
            folder += u'/';
        return QCompleter::splitPath(folder + path.mid(path.lastIndexOf(u'/') + 1));
    }

    QString pathFromIndex(const QModelIndex &index) const override
    {
        const QString typed = completionPrefix();
        if (QDir::isAbsolutePath(typed))
            return QCompleter::pathFromIndex(index);
        return typed.left(typed.lastIndexOf(u'/') + 1) +
               index.data(QFileSystemModel::FileNameRole).toString();
    }

private:
    QFileSystemModel *m_fileSystem;
};

} // namespace

PathField::PathField(QLineEdit *field, Kind kind) : QObject(field), m_field(field), m_kind(kind)
{
}

void PathField::install(QLineEdit *field, Kind kind)
{
    field->setAcceptDrops(true);
    field->installEventFilter(new PathField(field, kind));
}

void PathField::enableCompletion(QLineEdit *field, QFileSystemModel *fileSystem)
{
    field->setCompleter(new PathCompleter(fileSystem, field));
}

bool PathField::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        // Only a file list is taken; dragged text is refused rather than typed in.
        auto *drag = static_cast<QDragMoveEvent *>(event);
        if (firstDroppedPath(drag->mimeData()))
            drag->acceptProposedAction();
        else
            drag->ignore();
        return true;
    }
    case QEvent::Drop: {
        auto *drop = static_cast<QDropEvent *>(event);
        if (const std::optional<QString> path = firstDroppedPath(drop->mimeData())) {
            // A folder field names a folder: "/" goes on whatever was dropped, a file or a
            // path that ends in "/" already included.
            m_field->setText(m_kind == Kind::Folder ? *path + u'/' : *path);
            drop->acceptProposedAction();
        }
        return true;
    }
    case QEvent::FocusOut: {
        // Only a move to another control of the window counts as leaving the field, not a
        // switch to another window or an opening popup such as the completion list.
        const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
        if (m_kind == Kind::Folder && reason != Qt::ActiveWindowFocusReason &&
            reason != Qt::PopupFocusReason && !m_field->text().endsWith(u'/'))
            m_field->setText(m_field->text() + u'/');
        break;
    }
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
