#include "platform/linux/webkit/main_queue.hpp"

namespace varn::platform {

MainQueue::MainQueue(GMainContext* context)
    : context_(context ? g_main_context_ref(context) : g_main_context_ref(g_main_context_default())) {}

MainQueue::~MainQueue() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(jobs_);
        if (source_) {
            g_source_destroy(source_);
            g_source_unref(source_);
            source_ = nullptr;
        }
    }
    g_main_context_unref(context_);
}

bool MainQueue::post(std::function<void()> f) {
    GSource* attach = nullptr;
    {
        std::lock_guard lock(mutex_);
        // Refused, f is destroyed on leaving, after the lock: its captures
        // may post again.
        if (closed_) return false;
        jobs_.push_back(std::move(f));
        if (!source_) {
            // One source for all waiting jobs: they run in the order posted.
            source_ = g_idle_source_new();
            g_source_set_priority(source_, G_PRIORITY_DEFAULT);
            g_source_set_callback(source_, dispatch, this, nullptr);
            attach = g_source_ref(source_);
        }
    }
    if (attach) {
        // Attaching wakes the loop should it be waiting.
        g_source_attach(attach, context_);
        g_source_unref(attach);
    }
    return true;
}

gboolean MainQueue::dispatch(gpointer self) {
    static_cast<MainQueue*>(self)->run_waiting();
    return G_SOURCE_REMOVE;
}

void MainQueue::run_waiting() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(mutex_);
        if (source_) {
            g_source_unref(source_);
            source_ = nullptr;
        }
        if (closed_) return;
        batch.swap(jobs_);
    }
    // Jobs posted meanwhile wait for a source of their own, after these.
    for (auto& job : batch) job();
}

void MainQueue::close() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(jobs_);
    // Destroyed after the lock is released (declared first): a job's
    // captures may post again, which is then refused.
}

bool MainQueue::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

bool MainQueue::in_loop() const { return g_main_context_is_owner(context_) && !closed(); }

MainQueue& main_queue() {
    // Never destroyed: workers may post until the process ends.
    static MainQueue* queue = new MainQueue;
    return *queue;
}

void post_to_main(std::function<void()> f) { main_queue().post(std::move(f)); }

}  // namespace varn::platform
