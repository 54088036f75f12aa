// The routines that enable, disable and clear a window's controls by the
// sections and groups their tags name, so no page codes its controls one by one.
// A control's tag is its dynamic property "tag"; a control without one is
// a member of nothing.
#pragma once

#include <QString>

class QWidget;

namespace pellora::config {

inline constexpr char kTagProperty[] = "tag";

void SetTag(QWidget& control, const QString& tag);
QString TagOf(const QWidget& control);

// Enables or disables a control; combo boxes, text boxes and list boxes also
// take the matching colours (enabled: white base and button-text foreground;
// disabled: button-face base and a workspace-grey foreground).
void SetControlEnabled(QWidget& control, bool enabled);

// Every control of `window` in `section`, but those turned "AlwaysOn".
void ToggleSection(QWidget& window, const QString& section, bool enabled);

// For the option just chosen, whose tag is `tag`: enables every control that
// is a member of one of its on-groups, then disables every control that is a
// member of one of its off-groups.
void ToggleControls(QWidget& window, const QString& tag);

// Every control of `section` but the "AlwaysOn" ones is disabled, its text
// cleared and, for a combo box, no entry left selected: a page with nothing
// to show.
void StartBrandNew(QWidget& window, const QString& section);

}  // namespace pellora::config
