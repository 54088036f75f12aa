// Which store holds the installation's queue: QueueStore of [ADMIN:Pellora].
#include "common/Error.h"
#include "common/TextTools.h"
#include "server/queue/AdminNumber.h"
#include "server/queue/PgQueueStore.h"
#include "server/queue/QueueErrors.h"
#include "server/queue/ScheduleTask.h"
#include "server/settings/INIFile.h"


namespace pellora {
namespace {

constexpr std::uint64_t kMinSharedRequestBytes = 1024;
constexpr std::uint64_t kMaxSharedRequestBytes = 1ull << 30;  // what one bytea value can hold
constexpr std::uint64_t kMinLeaseSeconds = 5;
// 86400 seconds, one day.
constexpr std::uint64_t kMaxLeaseSeconds = 24 * 60 * 60;

struct QueueStoreSettings {
    std::string Address;  // blank: the file
    SharedQueueLimits Limits;
};

// Without a settings file the defaults stand: a blank address, hence the file store. The limits
// are read even when the address is blank.
QueueStoreSettings ReadQueueStoreSettings(const InstallFolder& home) {
    QueueStoreSettings settings;
    // No settings file yet: nothing chose another store.
    if (!home.Find(kSettingsFileName)) return settings;
    INIFile admin(home);
    admin.LoadAdminIni();
    // Trimmed first, so a setting of nothing but spaces also selects the file.
    settings.Address = std::string(TrimSpaces(admin.GetSetting("QueueStore")));
    settings.Limits.MaxRequestBytes = AdminWholeNumber(admin, "QueueStoreMaxBytes", kDefaultSharedRequestBytes,
                                                       kMinSharedRequestBytes, kMaxSharedRequestBytes, kErrorQueueStore);
    settings.Limits.Lease = std::chrono::seconds(AdminWholeNumber(admin, "QueueLeaseSeconds",
                                                                  kDefaultQueueLease.count(), kMinLeaseSeconds,
                                                                  kMaxLeaseSeconds, kErrorQueueStore));
    return settings;
}

// Tests only the form, without connecting: a URL prefix at position 0, or an "=" anywhere, as in
// "host=/run/postgresql dbname=pellora". A bare word such as "shared" fits neither.
bool IsPostgresAddress(const std::string& value) {
    return value.rfind("postgresql://", 0) == 0 || value.rfind("postgres://", 0) == 0 ||
           value.find('=') != std::string::npos;
}

}  // namespace

SharedQueueLimits ReadSharedQueueLimits(const InstallFolder& home) { return ReadQueueStoreSettings(home).Limits; }

std::unique_ptr<QueueStore> OpenQueueStore(const InstallFolder& home) {
    QueueStoreSettings settings = ReadQueueStoreSettings(home);
    // Must come before the form test, which a blank address would fail.
    if (settings.Address.empty()) return std::make_unique<FileQueueStore>(home.Locate("Queue.xml"));
    if (!IsPostgresAddress(settings.Address))
        throw PelloraError(kErrorQueueStore, ServerSource("QueueStore", "Connect"),
                           "Setting QueueStore of [ADMIN:Pellora] must be blank (the file Queue.xml), a "
                           "postgresql:// address or libpq keywords such as host=/run/postgresql dbname=pellora.");
    // Has to run before the next line, which moves the address out of `settings`; Limits is a
    // separate member and stays usable after that move.
    CheckQueueStoreAddress(settings.Address);
    return std::make_unique<PgQueueStore>(home, std::move(settings.Address), settings.Limits);
}

// Reads the settings afresh on each call and looks only at whether an address is set, not at its
// form.
bool UsesSharedQueue(const InstallFolder& home) { return !ReadQueueStoreSettings(home).Address.empty(); }

}  // namespace pellora
