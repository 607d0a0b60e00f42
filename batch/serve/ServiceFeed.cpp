/*
 * Bounds and tracks the HTTP requests the service converts, acting as the document feed of a run.
 * A request is admitted to a place, submitted, then waited on. The run takes the documents that
 * have arrived and reports each one back through Finished, which settles the ticket, updates the
 * counts and wakes waiters. One mutex guards all the state. A place stays taken until the last
 * holder of its ticket lets go; the ticket's destructor then removes its folder and calls back to
 * free the place.
 */
#include "batch/serve/ServiceFeed.h"

#include <QDir>
#include <algorithm>

namespace vellumate::batch {

namespace {

// Upper bounds of the conversion time histogram, in seconds.
const std::vector<double> kSecondsBuckets = {0.25, 0.5, 1, 2, 5, 10, 30, 60, 120, 300};

}  // namespace

// Runs when the last shared owner drops the ticket. If the feed has already gone, release is
// empty, so only the folder is removed.
Ticket::~Ticket() {
    if (!folder.isEmpty()) QDir(folder).removeRecursively();
    if (release) release();
}

// A zero or negative count still leaves one place. The counts get one slot beyond the bucket
// bounds, for the +Inf bucket.
ServiceFeed::ServiceFeed(int places) : places_(std::max(1, places)) {
    counts_.secondsBuckets = kSecondsBuckets;
    counts_.secondsCounts.assign(kSecondsBuckets.size() + 1, 0);
}

ServiceFeed::~ServiceFeed() {
    // Tickets a stop abandoned in the run go now, their folders with them; Release must not
    // reach a feed that is gone.
    std::vector<std::shared_ptr<Ticket>> left;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& [position, ticket] : inRun_) left.push_back(ticket);
        left.insert(left.end(), arrived_.begin(), arrived_.end());
        inRun_.clear();
        arrived_.clear();
    }
    for (auto& ticket : left) ticket->release = nullptr;
    // Tickets whose only owner was the feed are destroyed here, which removes their folders. Those
    // still held by a waiting request live on without a release.
    left.clear();
    settled_.notify_all();
}

std::shared_ptr<Ticket> ServiceFeed::Admit(const QString& folder) {
    std::lock_guard lock(mutex_);
    if (stopping_ || taken_ >= places_) return nullptr;
    ++taken_;
    auto ticket = std::make_shared<Ticket>();
    ticket->folder = folder;
    ticket->received = Clock::now();
    // The place comes back when the ticket is destroyed, not when it settles.
    ticket->release = [this] { Release(); };
    return ticket;
}

void ServiceFeed::Release() {
    std::lock_guard lock(mutex_);
    --taken_;
}

void ServiceFeed::Submit(const std::shared_ptr<Ticket>& ticket) {
    std::lock_guard lock(mutex_);
    // Positions start at 1 and never repeat, so each one keys inRun_ uniquely.
    ticket->document.position = nextPosition_++;
    ticket->document.status = Status::Pending;
    arrived_.push_back(ticket);
}

bool ServiceFeed::Wait(const std::shared_ptr<Ticket>& ticket, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    settled_.wait_until(lock, deadline, [&] { return ticket->settled || stopping_; });
    return ticket->settled;
}

void ServiceFeed::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    settled_.notify_all();
}

bool ServiceFeed::Stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

void ServiceFeed::CountAnswer(int status) {
    std::lock_guard lock(mutex_);
    ++counts_.answers[status];
}

void ServiceFeed::CountRefused() {
    std::lock_guard lock(mutex_);
    ++counts_.failed;
}

ServiceCounts ServiceFeed::Counts() const {
    std::lock_guard lock(mutex_);
    ServiceCounts counts = counts_;
    counts.queued = taken_;
    return counts;
}

bool ServiceFeed::OfficeReady() const {
    std::lock_guard lock(mutex_);
    return counts_.officesRunning > 0;
}

std::vector<Document> ServiceFeed::Take() {
    std::lock_guard lock(mutex_);
    std::vector<Document> documents;
    for (auto& ticket : arrived_) {
        documents.push_back(ticket->document);
        inRun_[ticket->document.position] = ticket;
    }
    arrived_.clear();
    return documents;
}

void ServiceFeed::Finished(const Document& document) {
    std::shared_ptr<Ticket> ticket;
    {
        std::lock_guard lock(mutex_);
        const auto it = inRun_.find(document.position);
        // A position that is not in the run is ignored, as happens after the destructor has
        // emptied inRun_.
        if (it == inRun_.end()) return;
        ticket = it->second;
        inRun_.erase(it);
        ticket->document = document;
        ticket->settled = true;
        if (document.status == Status::Ok) {
            ++counts_.converted;
            counts_.pages += document.pages;
        } else {
            ++counts_.failed;
        }
        const double seconds =
            std::chrono::duration<double>(Clock::now() - ticket->received).count();
        counts_.secondsSum += seconds;
        // The histogram is cumulative: each bucket whose bound is at least the time counts it, and
        // the last slot always does. For 1.5 seconds, the slots for 2, 5, 10, 30, 60, 120, 300 and
        // +Inf each go up by one.
        for (size_t i = 0; i < counts_.secondsCounts.size(); ++i) {
            if (i == kSecondsBuckets.size() || seconds <= kSecondsBuckets[i]) {
                ++counts_.secondsCounts[i];
            }
        }
    }
    settled_.notify_all();
    // The request may have gone already: then the ticket (and its folder) ends here, outside
    // the lock its release takes.
    ticket.reset();
}

void ServiceFeed::OfficesChanged(int running, int restarts) {
    std::lock_guard lock(mutex_);
    counts_.officesRunning = running;
    counts_.officeRestarts = restarts;
}

}  // namespace vellumate::batch
