// The key check on its own: the Authorization header, the comparison, and the
// key read from a section of a real settings file as `pellora scramble` writes it.
#include "http/ApiTestSupport.h"
#include "server/http/ApiKeys.h"
#include "server/http/ServeSettings.h"
#include "server/http/ApiErrors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace pellora::test {
namespace {

// Checks the key check from its smallest parts up to the daemon's settings. The header parser and
// the comparison are called as plain functions; the section and administration checks read a
// settings file that the test first writes into its own installation folder. The cache is then
// held against those uncached checks while the file is rewritten under it. The last test loads the
// daemon's settings from the administration section of the same kind of file, first for defaults
// and set values and then for one bad line at a time.
TEST(ApiKeysTest, BearerTokensAreTakenFromTheHeaderAndNothingElse) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"Bearer abc", "abc"},   {"bearer \t abc  ", "abc"}, {"BEARER abc", "abc"}, {"Bearer", std::nullopt},
        {"Bearer   ", std::nullopt}, {"Bearerabc", std::nullopt}, {"Basic abc", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [header, token] : cases) EXPECT_EQ(BearerToken(header), token) << header;
}

TEST(ApiKeysTest, KeysMatchOnlyWhenEqualInFull) {
    EXPECT_TRUE(KeysMatch("alpha-key-0123456789", "alpha-key-0123456789"));
    // One character short, one too many, one letter in another case, and empty: a comparison that
    // stopped at the shorter length would accept the first two of these.
    EXPECT_FALSE(KeysMatch("alpha-key-012345678", "alpha-key-0123456789"));
    EXPECT_FALSE(KeysMatch("alpha-key-01234567890", "alpha-key-0123456789"));
    EXPECT_FALSE(KeysMatch("Alpha-key-0123456789", "alpha-key-0123456789"));
    EXPECT_FALSE(KeysMatch("", "alpha-key-0123456789"));
}

TEST(ApiKeysTest, TheConfiguredKeyIsReadScrambledFromTheNamedSection) {
    ApiInstallation install;
    // Alpha is a full section with a scrambled key, Plain holds the same key in the clear, and
    // Invalid has a key line but no connection or mail server settings. Gamma, asked for below, is
    // left out.
    install.WriteSettings("[ADMIN:Pellora]\r\n" + ApiInstallation::KeyLine(kAdminApiKey) +
                          "\r\n[SQL:Alpha]\r\nConnectionType=Trusted\r\nPrimaryMailServer=Main\r\n" +
                          ApiInstallation::KeyLine(kAlphaApiKey) +
                          "\r\n[SQL:Plain]\r\nConnectionType=Trusted\r\nPrimaryMailServer=Main\r\nApiKey=" +
                          kAlphaApiKey + "\r\n\r\n[SQL:Invalid]\r\n" + ApiInstallation::KeyLine(kAlphaApiKey));
    const InstallFolder home(install.Root());
    EXPECT_EQ(CheckInstanceKey(home, "Alpha", kAlphaApiKey).Result, KeyCheck::Accepted);
    // Section names match in any case; the keys themselves do not.
    EXPECT_EQ(CheckInstanceKey(home, "alpha", kAlphaApiKey).Result, KeyCheck::Accepted);
    // The administration key opens no instance section, and a request without any key gets a
    // verdict of its own instead of counting as a wrong one.
    EXPECT_EQ(CheckInstanceKey(home, "Alpha", std::string(kAdminApiKey)).Result, KeyCheck::Mismatch);
    EXPECT_EQ(CheckInstanceKey(home, "Alpha", std::nullopt).Result, KeyCheck::NotPresented);
    EXPECT_EQ(CheckAdminKey(home, kAdminApiKey).Result, KeyCheck::Accepted);
    // A key written in the clear is not a key: it does not unscramble to itself.
    EXPECT_NE(CheckInstanceKey(home, "Plain", kAlphaApiKey).Result, KeyCheck::Accepted);
    const KeyVerdict missing = CheckInstanceKey(home, "Gamma", kAlphaApiKey);
    EXPECT_EQ(missing.Result, KeyCheck::NotConfigured);
    EXPECT_EQ(missing.SettingsError, 50004);
    EXPECT_EQ(DescribeRefusal(missing), "no ApiKey in SQL:Gamma (settings error 50004)");
    // The verdict on the key does not depend on the rest of the section: the key is accepted, and
    // the section's settings error travels beside it in the same verdict.
    const KeyVerdict invalid = CheckInstanceKey(home, "Invalid", kAlphaApiKey);
    EXPECT_EQ(invalid.Result, KeyCheck::Accepted);
    EXPECT_EQ(invalid.SettingsError, 50004);
}

// The daemon's cache: the verdicts of a fresh read, from the cache once the
// files have settled, and every change of a key seen at once, also a rewrite
// in place with a key of the same length right after the previous one.
TEST(ApiKeysTest, TheCacheGivesTheVerdictsOfAFreshReadAndSeesEveryChange) {
    ApiInstallation install;
    // Rewrites the whole file with just Alpha's key varying, so a changed verdict can come from
    // nothing else.
    const auto writeSettings = [&](const std::string& alphaKey) {
        install.WriteSettings("[ADMIN:Pellora]\r\n" + ApiInstallation::KeyLine(kAdminApiKey) +
                              "\r\n[SQL:Alpha]\r\nConnectionType=Trusted\r\nPrimaryMailServer=Main\r\n" +
                              ApiInstallation::KeyLine(alphaKey) + "\r\n[SQL:Invalid]\r\n" +
                              ApiInstallation::KeyLine(kAlphaApiKey) + "\r\n[SQL:Short]\r\n" +
                              ApiInstallation::KeyLine("short-key"));
    };
    writeSettings(kAlphaApiKey);
    const InstallFolder home(install.Root());
    // A settling time of 200 ms; the sleeps of 300 ms below are there to outlast it, and
    // shortening them under 200 would break the size checks.
    KeyCache cache(home, std::chrono::milliseconds(200));
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"Alpha", kAlphaApiKey}, {"ALPHA", kAlphaApiKey},      {"Alpha", std::string(kAdminApiKey)},
        {"Alpha", std::nullopt}, {"Invalid", kAlphaApiKey},    {"Gamma", kAlphaApiKey},
        {"Short", "short-key"},  {"Invalid", std::nullopt},
    };
    // Asks the cache and a fresh read the same question and compares the verdicts field by field,
    // so the cases need no expected results of their own. It holds whether or not the cache has
    // stored anything yet.
    const auto agree = [&] {
        for (const auto& [section, presented] : cases) {
            const KeyVerdict cached = cache.CheckInstanceKey(section, presented);
            const KeyVerdict read = CheckInstanceKey(home, section, presented);
            EXPECT_EQ(cached.Result, read.Result) << section;
            EXPECT_EQ(cached.SettingsError, read.SettingsError) << section;
            EXPECT_EQ(cached.Section, read.Section);
        }
        EXPECT_EQ(cache.CheckAdminKey(kAdminApiKey).Result, KeyCheck::Accepted);
        EXPECT_EQ(cache.CheckAdminKey(kAlphaApiKey).Result, KeyCheck::Mismatch);
    };
    agree();
    EXPECT_EQ(cache.Size(), 0u) << "files written a moment ago are not trusted yet";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The first round after the wait fills the cache and the second can be answered from it; both
    // must still agree with the file.
    agree();
    agree();
    // Alpha in any spelling, Invalid and the administration section; nothing for the others.
    EXPECT_EQ(cache.Size(), 3u);
    // Names of sections that do not exist add no entries, so callers cannot make the cache grow by
    // inventing them.
    for (int i = 0; i < 300; ++i) cache.CheckInstanceKey("Nowhere" + std::to_string(i), kAlphaApiKey);
    EXPECT_EQ(cache.Size(), 3u);

    const std::string rotated = "alpha-key-fedcba9876543210";
    // Guards the premise of the rewrite: with keys of different lengths, the file's size alone
    // could give the change away.
    ASSERT_EQ(rotated.size(), std::string(kAlphaApiKey).size());
    writeSettings(rotated);
    // Asked straight after the write, with no pause: the old key must fail as soon as the new one
    // works, and the same again on the way back.
    EXPECT_EQ(cache.CheckInstanceKey("Alpha", kAlphaApiKey).Result, KeyCheck::Mismatch);
    EXPECT_EQ(cache.CheckInstanceKey("Alpha", rotated).Result, KeyCheck::Accepted);
    writeSettings(kAlphaApiKey);
    EXPECT_EQ(cache.CheckInstanceKey("Alpha", rotated).Result, KeyCheck::Mismatch);
    EXPECT_EQ(cache.CheckInstanceKey("Alpha", kAlphaApiKey).Result, KeyCheck::Accepted);

    // A new scrambler key: the stored values no longer unscramble to the key.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Puts Alpha's key back into the cache after the settling time, so that the next check starts
    // from a stored entry that has to be dropped, although the settings file itself stays
    // unchanged.
    EXPECT_EQ(cache.CheckInstanceKey("Alpha", kAlphaApiKey).Result, KeyCheck::Accepted);
    install.Folder().WritePrivate("Pellora.key", "{00000000-1111-2222-3333-444444444444}\n");
    EXPECT_NE(cache.CheckInstanceKey("Alpha", kAlphaApiKey).Result, KeyCheck::Accepted);
}

TEST(ServeSettingsTest, BlankSettingsGiveTheDefaultsAndBadOnesAreNamed) {
    ApiInstallation install;
    install.WriteSettings("[ADMIN:Pellora]\r\nDebug=false\r\n");
    const ServeSettings defaults = LoadServeSettings(InstallFolder(install.Root()));
    EXPECT_EQ(defaults.Port, kDefaultApiPort);
    EXPECT_TRUE(defaults.Socket.empty());
    EXPECT_EQ(defaults.Workers, 4);
    EXPECT_EQ(defaults.Waiting, 16);
    EXPECT_EQ(defaults.WaitSeconds, 30);
    EXPECT_EQ(defaults.MaxBodyBytes, 4u * 1024u * 1024u);
    EXPECT_EQ(std::tie(defaults.KeepAliveSeconds, defaults.KeepAliveRequests, defaults.KeepAliveConnections),
              std::make_tuple(5, 100, 64));
    EXPECT_FALSE(defaults.Tls());

    // The port may be off here because a socket is set; the relative socket path is resolved
    // against the installation folder. Zero is a valid value for ApiWaiting and
    // ApiKeepAliveSeconds.
    install.WriteSettings("[ADMIN:Pellora]\r\nApiPort=off\r\nApiSocket=run/pellora.sock\r\nApiWorkers=8\r\n"
                          "ApiWaiting=0\r\nApiWaitSeconds=5\r\nApiMaxBodyBytes=65536\r\n"
                          "ApiKeepAliveSeconds=0\r\nApiKeepAliveRequests=7\r\nApiKeepAliveConnections=2\r\n");
    const ServeSettings set = LoadServeSettings(InstallFolder(install.Root()));
    EXPECT_FALSE(set.Port);
    EXPECT_EQ(set.Socket, install.Root() / "run/pellora.sock");
    EXPECT_EQ(std::tie(set.Workers, set.Waiting, set.WaitSeconds), std::make_tuple(8, 0, 5));
    EXPECT_EQ(set.MaxBodyBytes, 65536u);
    EXPECT_EQ(std::tie(set.KeepAliveSeconds, set.KeepAliveRequests, set.KeepAliveConnections),
              std::make_tuple(0, 7, 2));

    const std::pair<const char*, const char*> bad[] = {
        {"ApiPort=70000", "Setting ApiPort of section ADMIN:Pellora must be a whole number from 0 to 65535"},
        {"ApiPort=off", "Setting ApiPort of section ADMIN:Pellora must be a port number when ApiSocket is not set"},
        {"ApiWorkers=0", "Setting ApiWorkers"},
        {"ApiWorkers=2.5", "Setting ApiWorkers"},
        {"ApiWaitSeconds=soon", "Setting ApiWaitSeconds"},
        {"ApiKeepAliveSeconds=61", "Setting ApiKeepAliveSeconds of section ADMIN:Pellora must be a whole number from 0 to 60"},
        {"ApiKeepAliveRequests=0", "Setting ApiKeepAliveRequests of section ADMIN:Pellora must be a whole number from 1 to 100000"},
        {"ApiKeepAliveConnections=-1", "Setting ApiKeepAliveConnections"},
        {"ApiCertificate=cert.pem", "Setting ApiCertificateKey of section ADMIN:Pellora must be set together"},
    };
    // Each bad line stands alone in the section, so the error can only be about it. The texts are
    // compared as prefixes: 70000 is checked with its range up to 65535, while ApiWorkers=2.5 only
    // has to name its setting.
    for (const auto& [line, description] : bad) {
        SCOPED_TRACE(line);
        install.WriteSettings(std::string("[ADMIN:Pellora]\r\n") + line + "\r\n");
        try {
            LoadServeSettings(InstallFolder(install.Root()));
            ADD_FAILURE() << "accepted";
        } catch (const ApiError& e) {
            EXPECT_EQ(e.Number(), kApiErrorServeSetting);
            EXPECT_EQ(e.Description().rfind(description, 0), 0u) << e.Description();
        }
    }
}

}  // namespace
}  // namespace pellora::test
