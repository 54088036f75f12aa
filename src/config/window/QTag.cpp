/*
 * Splits a control's tag at "@" into section names and group names, then sorts the groups into
 * memberships, groups turned on and groups turned off.
 */
#include "config/window/QTag.h"

namespace pellora::config {

namespace {

const QString kMemberSuffix = QStringLiteral("Member");

}  // namespace

void QTag::Init(const QString& tag) {
    // Cleared before the split is checked, so a malformed tag leaves four empty lists.
    MemberOfSections.clear();
    MemberOfGroups.clear();
    OnGroups.clear();
    OffGroups.clear();
    const QStringList parts = tag.split(u'@');
    if (parts.size() != 2) return;
    MemberOfSections = parts[1].split(u',', Qt::SkipEmptyParts);
    // A third ":" list has no meaning; it is left out rather than guessed at.
    const QStringList lists = parts[0].split(u':');
    InitMembers(lists[0], true);
    if (lists.size() > 1) InitMembers(lists[1], false);
}

void QTag::InitMembers(const QString& list, bool on) {
    for (const QString& name : list.split(u',', Qt::SkipEmptyParts)) {
        if (name.endsWith(kMemberSuffix)) {
            // "WeeklyMember" gives "Weekly"; a bare "Member" leaves nothing and is dropped.
            const QString group = name.chopped(kMemberSuffix.size());
            if (!group.isEmpty()) MemberOfGroups.append(group);
        } else {
            (on ? OnGroups : OffGroups).append(name);
        }
    }
}

}  // namespace pellora::config
