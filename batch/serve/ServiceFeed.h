#pragma once

#include <QString>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "batch/BatchRun.h"

namespace vellumate::batch {

// One request's document on its way through the run. Whoever lets go of it last (the request
// that waits for it, the run converting it, or the feed when a stop abandons it) removes its
// private folder and gives its place in the queue back, so nothing of a request outlives it.
struct Ticket {
    ~Ticket();
    QString folder;     // the request's own: its upload and its TIFF
    Document document;  // as handed to the run, then as the run settled it
    bool settled = false;
    std::chrono::steady_clock::time_point received;
    std::function<void()> release;  // gives the place in the queue back
};

// What the service has done so far, for GET /metrics.
struct ServiceCounts {
    long converted = 0;
    long failed = 0;
    long pages = 0;
    int queued = 0;  // requests holding a place: uploading, waiting or being converted
    int officesRunning = 0;
    int officeRestarts = 0;
    std::vector<double> secondsBuckets;  // upper bounds
    std::vector<long> secondsCounts;     // cumulative, one per bucket, then +Inf
    double secondsSum = 0;
    std::map<int, long> answers;  // requests to /convert by status code
};

// The documents of HTTP requests as the run's feed. Places in the queue are bounded: the offices
// working (jobs) plus the waiting room; a request beyond them is turned away at once.
class ServiceFeed : public DocumentFeed {
public:
    using Clock = std::chrono::steady_clock;

    explicit ServiceFeed(int places);
    ~ServiceFeed() override;

    // A place in the queue for a request whose files go into `folder` (made by the caller);
    // nullptr when every place is taken or the service is stopping.
    std::shared_ptr<Ticket> Admit(const QString& folder);
    // Hands the ticket's document (input and output set) to the run.
    void Submit(const std::shared_ptr<Ticket>& ticket);
    // Waits until the run settles the document, the deadline passes or the service stops; true
    // when it was settled.
    bool Wait(const std::shared_ptr<Ticket>& ticket, Clock::time_point deadline);
    // Wakes every waiting request: the service is going.
    void Stop();
    bool Stopping() const;

    void CountAnswer(int status);
    // A document turned away before the run saw it (not of its kind).
    void CountRefused();
    ServiceCounts Counts() const;
    bool OfficeReady() const;

    std::vector<Document> Take() override;
    void Finished(const Document& document) override;
    bool WarmOffices() const override { return true; }
    void OfficesChanged(int running, int restarts) override;

private:
    void Release();

    const int places_;
    mutable std::mutex mutex_;
    std::condition_variable settled_;
    int taken_ = 0;
    int nextPosition_ = 1;
    bool stopping_ = false;
    std::vector<std::shared_ptr<Ticket>> arrived_;  // submitted, not yet taken by the run
    std::map<int, std::shared_ptr<Ticket>> inRun_;  // by position, until settled
    ServiceCounts counts_;
};

}  // namespace vellumate::batch
