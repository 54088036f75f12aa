// With Scheduler=serve the daemon starts scheduled batches itself: at start
// (catching up on what came due while nothing ran) and at every minute, it
// delivers the batches whose run time has come, as pelrun would.
#pragma once

#include "common/InstallFolder.h"
#include "server/http/RequestLog.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace pellora {

class ScheduledDelivery {
public:
    ScheduledDelivery(InstallFolder home, RequestLog& log);
    // Lets a delivery under way finish, then stops.
    ~ScheduledDelivery();
    ScheduledDelivery(const ScheduledDelivery&) = delete;
    ScheduledDelivery& operator=(const ScheduledDelivery&) = delete;

private:
    void Loop();
    void RunDue();

    InstallFolder home_;
    RequestLog& log_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace pellora
