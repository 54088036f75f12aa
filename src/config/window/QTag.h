// A control's tag: the page sections it belongs to and the groups it is a
// member of, turns on or turns off. Written "groups@sections", where the
// groups part is "on-list" or "on-list:off-list", each list separated by ",".
// A name ending in "Member" makes the control a member of the group named by
// the rest. A tag without exactly one "@" makes the control a member of nothing.
#pragma once

#include <QString>
#include <QStringList>

namespace pellora::config {

class QTag {
public:
    QTag() = default;
    explicit QTag(const QString& tag) { Init(tag); }

    // Parses `tag`, replacing what was held before.
    void Init(const QString& tag);

    // Parses one list of group names, as the on-list or as the off-list.
    void InitMembers(const QString& list, bool on);

    // Exact, case-sensitive membership tests.
    bool IsInSection(const QString& section) const { return MemberOfSections.contains(section); }
    bool IsInGroup(const QString& group) const { return MemberOfGroups.contains(group); }
    bool IsOnGroup(const QString& group) const { return OnGroups.contains(group); }
    bool IsOffGroup(const QString& group) const { return OffGroups.contains(group); }

    QStringList MemberOfSections;
    QStringList MemberOfGroups;
    QStringList OnGroups;
    QStringList OffGroups;
};

}  // namespace pellora::config
