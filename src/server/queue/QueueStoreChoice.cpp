// Which store holds the installation's queue: QueueStore of [ADMIN:Pellora].
#include "common/Error.h"
#include "common/TextTools.h"
#include "server/queue/PgQueueStore.h"
#include "server/queue/QueueErrors.h"
#include "server/queue/ScheduleTask.h"
#include "server/settings/INIFile.h"

#include <charconv>

namespace pellora {
namespace {

constexpr std::uint64_t kMinSharedRequestBytes = 1024;
constexpr std::uint64_t kMaxSharedRequestBytes = 1ull << 30;  // what one bytea value can hold
constexpr std::int64_t kMinLeaseSeconds = 5;
constexpr std::int64_t kMaxLeaseSeconds = 24 * 60 * 60;

struct QueueStoreSettings {
    std::string Address;  // blank: the file
    SharedQueueLimits Limits;
};

std::uint64_t Whole(const INIFile& admin, const char* key, std::uint64_t fallback, std::uint64_t low,
                    std::uint64_t high) {
    const std::string setting = admin.GetSetting(key);  // the view below must not outlive it
    const std::string_view text = TrimSpaces(setting);
    if (text.empty()) return fallback;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
        throw PelloraError(kErrorQueueStore, ServerSource("INIFile", "LoadAdminIni"),
                           "Parameter " + std::string(key) + " is " + std::string(text) +
                               ". It must be a whole number from " + std::to_string(low) + " to " +
                               std::to_string(high) + ". Section ADMIN:Pellora.");
    return value;
}

QueueStoreSettings ReadQueueStoreSettings(const InstallFolder& home) {
    QueueStoreSettings settings;
    // No settings file yet: nothing chose another store.
    if (!home.Find(kSettingsFileName)) return settings;
    INIFile admin(home);
    admin.LoadAdminIni();
    settings.Address = std::string(TrimSpaces(admin.GetSetting("QueueStore")));
    settings.Limits.MaxRequestBytes = Whole(admin, "QueueStoreMaxBytes", kDefaultSharedRequestBytes,
                                            kMinSharedRequestBytes, kMaxSharedRequestBytes);
    settings.Limits.Lease = std::chrono::seconds(
        Whole(admin, "QueueLeaseSeconds", kDefaultQueueLease.count(), kMinLeaseSeconds, kMaxLeaseSeconds));
    return settings;
}

bool IsPostgresAddress(const std::string& value) {
    return value.rfind("postgresql://", 0) == 0 || value.rfind("postgres://", 0) == 0 ||
           value.find('=') != std::string::npos;
}

}  // namespace

SharedQueueLimits ReadSharedQueueLimits(const InstallFolder& home) { return ReadQueueStoreSettings(home).Limits; }

std::unique_ptr<QueueStore> OpenQueueStore(const InstallFolder& home) {
    QueueStoreSettings settings = ReadQueueStoreSettings(home);
    if (settings.Address.empty()) return std::make_unique<FileQueueStore>(home.Locate("Queue.xml"));
    if (!IsPostgresAddress(settings.Address))
        throw PelloraError(kErrorQueueStore, ServerSource("QueueStore", "Connect"),
                           "Setting QueueStore of [ADMIN:Pellora] must be blank (the file Queue.xml), a "
                           "postgresql:// address or libpq keywords such as host=/run/postgresql dbname=pellora.");
    CheckQueueStoreAddress(settings.Address);
    return std::make_unique<PgQueueStore>(home, std::move(settings.Address), settings.Limits);
}

bool UsesSharedQueue(const InstallFolder& home) { return !ReadQueueStoreSettings(home).Address.empty(); }

}  // namespace pellora
