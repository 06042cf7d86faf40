/*
 * Builds the shared menu bar's File, Edit and Help menus, names every menu and item so that Menu
 * and Item can find them again, and routes each trigger: Exit to closing all windows, About
 * through RunHandler to a window handler and then the application-wide one, and each Edit item to
 * EditAction. FollowFocus tracks the widget that last held the focus, skipping menu bars and
 * menus, and links its selection, text and undo signals to UpdateEditItems. UpdateEditItems
 * recomputes the items' enabled state through EditStateOf, and EditAction checks that state afresh
 * before it acts and refreshes the items afterwards.
 */
#include "MenuBar1.h"

#include <QApplication>
#include <QHash>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextCursor>

#include "App.h"

namespace app {

namespace {

// Held weakly: once the window that took over the bar deletes it, this reads null and Instance
// builds a new bar.
QPointer<MenuBar1> gShared;

// A function-local static, so the table exists on first use, whatever the order of static
// initialisation, and is shared by every bar Instance creates during the run.
QHash<QString, MenuBar1::Handler>& AppHandlers() {
    static QHash<QString, MenuBar1::Handler> handlers;
    return handlers;
}

// What the Edit items can do for the focused widget. Only the program's text
// areas are served; any other widget leaves every item disabled.
struct EditState {
    bool undo = false, cut = false, copy = false, paste = false, clear = false, selectAll = false;
};

// Any widget that isn't a QPlainTextEdit, null included, gets every flag false. Copy needs only a
// selection and Select All only a non-empty document, so both stay enabled in a read-only area,
// while the other items also need it editable.
EditState EditStateOf(QWidget* widget) {
    const auto* text = qobject_cast<QPlainTextEdit*>(widget);
    if (!text) return {};
    const bool editable = !text->isReadOnly();
    const bool selected = text->textCursor().hasSelection();
    EditState s;
    s.undo = editable && text->document()->isUndoAvailable();
    s.cut = editable && selected;
    s.copy = selected;
    s.paste = editable && text->canPaste();
    s.clear = editable && selected;
    s.selectAll = !text->document()->isEmpty();
    return s;
}

}  // namespace

MenuBar1* MenuBar1::Instance() {
    if (!gShared) gShared = new MenuBar1();
    return gShared;
}

MenuBar1::MenuBar1() {
    setObjectName(QStringLiteral("MenuBar1"));
    FileMenu();
    EditMenu();
    HelpMenu();
    // Only the newly focused widget matters, because mEditTarget already holds the previous one.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { FollowFocus(now); });
    // Picks up a widget that already had the focus when the bar was built, since focusChanged
    // reports only later moves.
    FollowFocus(QApplication::focusWidget());
}

MenuBar1::~MenuBar1() {
    // Focus moves while the window around the bar is torn down, after the menus
    // are gone: stop following it first.
    disconnect(qApp, nullptr, this, nullptr);
    // Also drops the links to the current text area, so its signals can't reach UpdateEditItems
    // while the bar's base classes are being torn down.
    for (const auto& connection : mFocusConnections) disconnect(connection);
}

void MenuBar1::FileMenu() {
    AddMenu(QStringLiteral("FileMenu"), QStringLiteral("&File"));
    // An empty shortcut string gives an empty key sequence, that is, no shortcut.
    QAction* quit = AddItem(QStringLiteral("FileMenu"), QStringLiteral("FileQuit"), QStringLiteral("E&xit"), "",
                            QAction::QuitRole);
    connect(quit, &QAction::triggered, this, &MenuBar1::Quit);
}

void MenuBar1::EditMenu() {
    const QString menu = QStringLiteral("EditMenu");
    QMenu* edit = AddMenu(menu, QStringLiteral("&Edit"));
    AddItem(menu, QStringLiteral("EditUndo"), QStringLiteral("&Undo"), "Ctrl+Z");
    AddSeparator(menu, QStringLiteral("EditSeparator1"));
    AddItem(menu, QStringLiteral("EditCut"), QStringLiteral("Cu&t"), "Ctrl+X");
    AddItem(menu, QStringLiteral("EditCopy"), QStringLiteral("&Copy"), "Ctrl+C");
    AddItem(menu, QStringLiteral("EditPaste"), QStringLiteral("&Paste"), "Ctrl+V");
    AddItem(menu, QStringLiteral("EditClear"), QStringLiteral("&Delete"), "");
    AddSeparator(menu, QStringLiteral("EditSeparator2"));
    AddItem(menu, QStringLiteral("EditSelectAll"), QStringLiteral("Select &All"), "Ctrl+A");
    // Must run after all the AddItem calls, since it sees only the items already present; each
    // item's object name is captured so EditAction knows which one fired.
    for (QAction* item : edit->actions()) {
        if (item->isSeparator()) continue;
        connect(item, &QAction::triggered, this, [this, name = item->objectName()] { EditAction(name); });
    }
    // Refreshes the items just before the menu opens, which also covers changes no connected
    // signal reports, such as the clipboard gaining something to paste.
    connect(edit, &QMenu::aboutToShow, this, &MenuBar1::UpdateEditItems);
}

void MenuBar1::HelpMenu() {
    AddMenu(QStringLiteral("HelpMenu"), QStringLiteral("&Help"));
    QAction* about = AddItem(QStringLiteral("HelpMenu"), QStringLiteral("HelpAbout"),
                             QStringLiteral("About Dazorude Zovadeveruvir\u2026"), "", QAction::AboutRole);
    // About has no action of its own: it does nothing unless a window or the application
    // registered a handler under "HelpAbout".
    connect(about, &QAction::triggered, this, [this] { RunHandler(QStringLiteral("HelpAbout")); });
}

QMenu* MenuBar1::AddMenu(const QString& name, const QString& caption) {
    QMenu* menu = addMenu(caption);
    menu->setObjectName(name);
    // The menu action gets the name too, because Menu searches the bar's actions and not its
    // menus.
    menu->menuAction()->setObjectName(name);
    return menu;
}

QAction* MenuBar1::AddItem(const QString& menuName, const QString& name, const QString& caption, const char* shortcut,
                           QAction::MenuRole role) {
    // Menu returns null for an unknown name, so the menu must have been added with AddMenu first.
    QAction* item = Menu(menuName)->addAction(caption);
    item->setObjectName(name);
    item->setMenuRole(role);
    // PortableText parses the untranslated form, so these shortcut strings don't depend on the
    // interface language.
    item->setShortcut(QKeySequence(QString::fromLatin1(shortcut), QKeySequence::PortableText));
    return item;
}

QAction* MenuBar1::AddSeparator(const QString& menuName, const QString& name) {
    QAction* separator = Menu(menuName)->addSeparator();
    separator->setObjectName(name);
    separator->setMenuRole(QAction::NoRole);
    return separator;
}

// Only actions that carry a menu are compared, so an item name never matches here.
QMenu* MenuBar1::Menu(const QString& name) const {
    for (QAction* action : actions()) {
        if (action->menu() && action->objectName() == name) return action->menu();
    }
    return nullptr;
}

// Menus are searched in bar order and the first match wins, so a name repeated in two menus gives
// the earlier menu's item.
QAction* MenuBar1::Item(const QString& name) const {
    for (QAction* menuAction : actions()) {
        if (!menuAction->menu()) continue;
        for (QAction* item : menuAction->menu()->actions()) {
            if (item->objectName() == name) return item;
        }
    }
    return nullptr;
}

void MenuBar1::AddAppMenuHandler(const QString& itemName, Handler handler) {
    AppHandlers().insert(itemName, std::move(handler));
}

void MenuBar1::AddWindowMenuHandler(QWidget* window, const QString& itemName, Handler handler) {
    // A second registration for the same item replaces the first, whichever window it names.
    mWindowHandlers.insert(itemName, {window, std::move(handler)});
}

void MenuBar1::RunHandler(const QString& itemName) {
    const auto own = mWindowHandlers.constFind(itemName);
    // A window handler counts only while its window exists and is the one now showing this bar.
    // For example, the handler of a window that has closed is ignored, and HelpAbout falls through
    // to the application's handler.
    if (own != mWindowHandlers.cend() && own->window && own->window == window() && own->handler) {
        const Handler handler = own->handler;  // a copy: the handler may replace the handlers
        if (handler()) return;
    }
    const auto it = AppHandlers().constFind(itemName);
    // An empty std::function is skipped, since calling it would throw.
    if (it != AppHandlers().cend() && *it) (*it)();
}

void MenuBar1::Quit() {
    // Closing the windows runs the main window's Closing handler, which stops
    // the engine; the application quits once the last window is gone.
    CloseAllWindowsAndQuit();
}

void MenuBar1::UpdateEditItems() {
    const EditState s = EditStateOf(mEditTarget);
    // Items are looked up by name on every update, and any name missing from the bar is skipped.
    const std::pair<const char*, bool> items[] = {{"EditUndo", s.undo},   {"EditCut", s.cut},
                                                  {"EditCopy", s.copy},   {"EditPaste", s.paste},
                                                  {"EditClear", s.clear}, {"EditSelectAll", s.selectAll}};
    for (const auto& [name, enabled] : items) {
        if (QAction* item = Item(QString::fromLatin1(name))) item->setEnabled(enabled);
    }
}

void MenuBar1::EditAction(const QString& itemName) {
    auto* text = qobject_cast<QPlainTextEdit*>(mEditTarget);
    const EditState s = EditStateOf(mEditTarget);  // read afresh: a shortcut may beat the last update
    // For any widget that isn't a text area every flag is false, so the null text pointer is never
    // used.
    if (itemName == QLatin1String("EditUndo") && s.undo) text->undo();
    else if (itemName == QLatin1String("EditCut") && s.cut) text->cut();
    else if (itemName == QLatin1String("EditCopy") && s.copy) text->copy();
    else if (itemName == QLatin1String("EditPaste") && s.paste) text->paste();
    else if (itemName == QLatin1String("EditClear") && s.clear) text->textCursor().removeSelectedText();
    else if (itemName == QLatin1String("EditSelectAll") && s.selectAll) text->selectAll();
    // Refreshes afterwards, because a copy, for instance, can make Paste available without any
    // signal from the text area.
    UpdateEditItems();
}

void MenuBar1::FollowFocus(QWidget* now) {
    // Opened from the keyboard, a menu bar takes the focus while its menus are
    // open; the items are meant for the control the operator was working in.
    if (qobject_cast<QMenuBar*>(now) || qobject_cast<QMenu*>(now)) return;
    // As a QPointer, a target deleted while focused reads as null, and EditStateOf then disables
    // every item.
    mEditTarget = now;
    // Links to the previous text area are dropped first, so only the current target drives
    // updates.
    for (const auto& connection : mFocusConnections) disconnect(connection);
    mFocusConnections.clear();
    if (auto* text = qobject_cast<QPlainTextEdit*>(now)) {
        mFocusConnections << connect(text, &QPlainTextEdit::selectionChanged, this, &MenuBar1::UpdateEditItems)
                          << connect(text, &QPlainTextEdit::textChanged, this, &MenuBar1::UpdateEditItems)
                          << connect(text, &QPlainTextEdit::undoAvailable, this, &MenuBar1::UpdateEditItems);
    }
    UpdateEditItems();
}

}  // namespace app
