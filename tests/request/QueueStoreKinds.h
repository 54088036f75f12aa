// The two queue stores the queue tests run against: Queue.xml, and the
// shared store in a fresh database of the test run's PostgreSQL cluster.
#pragma once

#include "RequestTestSupport.h"
#include "server/queue/ScheduleTask.h"
#include "support/postgres/PostgresServer.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <memory>
#include <string>

namespace pellora::test {

enum class StoreKind { File, Postgres };

inline std::string StoreName(const ::testing::TestParamInfo<StoreKind>& info) {
    return info.param == StoreKind::File ? "File" : "Postgres";
}

// A database of its own for one test's shared queue, dropped at the end.
class SharedQueueDatabase {
public:
    explicit SharedQueueDatabase(PostgresServer server) : server_(std::move(server)), name_(UniqueName("queue")) {
        server_.Run("CREATE DATABASE " + name_);
    }
    ~SharedQueueDatabase() {
        try {
            server_.Run("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
        } catch (const std::exception&) {
        }
    }
    SharedQueueDatabase(const SharedQueueDatabase&) = delete;
    SharedQueueDatabase& operator=(const SharedQueueDatabase&) = delete;

    // The QueueStore setting that reaches it.
    std::string Address() const {
        return "host=" + server_.Host + " port=" + server_.Port + " user=" + server_.User + " dbname=" + name_;
    }
    void Run(const std::string& sql) const { server_.Run(sql, name_); }
    std::unique_ptr<SqlConnection> Connect() const { return server_.Connect(name_); }

private:
    PostgresServer server_;
    std::string name_;
};

// A queue test's store: for StoreKind::Postgres the installation's
// QueueStore names a fresh database; skips when no cluster runs.
class QueueStoreUnderTest {
public:
    // False when the test must be skipped.
    bool Use(StoreKind kind, RequestInstallation& install) {
        kind_ = kind;
        home_ = install.Home();
        if (kind == StoreKind::File) return true;
        const std::optional<PostgresServer> server = PostgresServer::FromEnvironment();
        if (!server) return false;
        database_ = std::make_unique<SharedQueueDatabase>(*server);
        install.KeepAdmin("QueueStore=" + database_->Address());
        return true;
    }

    bool Shared() const { return kind_ == StoreKind::Postgres; }
    const SharedQueueDatabase& Database() const { return *database_; }

    // The whole queue in the queue file's form, as the store has it now.
    std::string Text() const { return OpenQueueStore(InstallFolder(home_))->Snapshot(); }
    pugi::xml_document Document() const {
        pugi::xml_document document;
        const std::string text = Text();
        EXPECT_TRUE(document.load_buffer(text.data(), text.size()));
        return document;
    }

    // The request's message details, as the digest would find them.
    bool DetailsKept(const std::string& guid) const {
        if (!Shared()) return std::filesystem::exists(home_ / "Temp" / guid / "message.xml");
        const std::string path = "//unit[@guid='" + guid + "'][@bytes]";
        return !Document().select_nodes(path.c_str()).empty();
    }
    // Loses them, as a disk or a DBA might.
    void LoseDetails(const std::string& guid) const {
        if (!Shared())
            std::filesystem::remove(home_ / "Temp" / guid / "message.xml");
        else
            database_->Run("DELETE FROM pellora_queue.request WHERE guid = '" + guid + "'");
    }

private:
    StoreKind kind_ = StoreKind::File;
    std::filesystem::path home_;
    std::unique_ptr<SharedQueueDatabase> database_;
};

#define PELLORA_USE_QUEUE_STORE(store, install)                                   \
    if (!(store).Use(GetParam(), (install)))                                      \
    GTEST_SKIP() << "PELLORA_TEST_PG_HOST is not set: run through CTest"

}  // namespace pellora::test
