#pragma once

#include <functional>

#include <QAction>
#include <QHash>
#include <QList>
#include <QMenuBar>
#include <QMetaObject>
#include <QPointer>

class QMenu;

namespace app {

// The program's one menu bar: File, Edit and Help. Start-up creates the shared
// instance and the main window shows it. Only the About item has handlers of
// the program's own (registered by item name, the showing window's asked
// before the application's); Exit closes the windows, which quits the
// application; the Edit items act on the focused text control and are enabled
// only when they apply to it. While a menu bar or a menu holds the focus (the
// Edit menu opened from the keyboard), they go on serving the control that had
// the focus before.
class MenuBar1 : public QMenuBar {
    Q_OBJECT
public:
    // The shared instance, created on first use. A window that shows it takes
    // it over; once that window is gone the next call makes a new one.
    static MenuBar1* Instance();
    ~MenuBar1() override;

    // The menu or item with that name ("FileMenu", "EditCopy", ...), or null.
    QMenu* Menu(const QString& name) const;
    QAction* Item(const QString& name) const;

    // Application-wide handler of the item with that name; it returns true when
    // it has handled the command.
    using Handler = std::function<bool()>;
    static void AddAppMenuHandler(const QString& itemName, Handler handler);
    // Handler of the window that shows this bar, asked first while it does;
    // when it is missing or returns false the application's handler runs.
    void AddWindowMenuHandler(QWidget* window, const QString& itemName, Handler handler);

    // Enables the Edit items for the widget they serve (see above).
    void UpdateEditItems();

protected:
    MenuBar1();

    void FileMenu();
    void EditMenu();
    void HelpMenu();

private:
    QMenu* AddMenu(const QString& name, const QString& caption);
    QAction* AddItem(const QString& menuName, const QString& name, const QString& caption, const char* shortcut,
                     QAction::MenuRole role = QAction::NoRole);
    QAction* AddSeparator(const QString& menuName, const QString& name);
    void RunHandler(const QString& itemName);
    void Quit();
    void EditAction(const QString& itemName);
    void FollowFocus(QWidget* now);

    QPointer<QWidget> mEditTarget;  // the widget the Edit items serve
    QList<QMetaObject::Connection> mFocusConnections;
    struct WindowHandler {
        QPointer<QWidget> window;
        Handler handler;
    };
    QHash<QString, WindowHandler> mWindowHandlers;
};

}  // namespace app
