// Named notification events: kernel events that a user-mode service opens by name.
#include <algorithm>

#include "os/irql.h"
#include "os/dispatcher.h"
#include "os/kernel.h"
#include "os/machine.h"

namespace os {

// The pointer stays good when the list grows: each entry owns its event through a unique_ptr, so
// the entry may move but the KEVENT does not.
KEVENT* Machine::namedEvent(const std::u16string& name) {
    std::lock_guard lock(namedMutex_);
    for (auto& entry : namedEvents_) {
        if (entry.name == name) {
            return entry.event.get();
        }
    }
    return nullptr;
}

KEVENT* Machine::createNamedEvent(const std::u16string& name) {
    if (KEVENT* existing = namedEvent(name)) {
        return existing;
    }
    auto event = std::make_unique<KEVENT>();
    // The event starts unsignalled, and its header is filled in before the entry becomes visible
    // in the list.
    dispatcher_->initializeHeader(&event->Header, DispatcherNotificationEvent, 0);
    std::lock_guard lock(namedMutex_);
    namedEvents_.push_back(NamedEvent{name, std::move(event), 0});
    hasNamedEvents_.store(true);
    return namedEvents_.back().event.get();
}

// An unknown name gives 0, the same as an event that was never set.
uint64_t Machine::namedEventSetCount(const std::u16string& name) const {
    std::lock_guard lock(namedMutex_);
    for (const auto& entry : namedEvents_) {
        if (entry.name == name) {
            return entry.sets;
        }
    }
    return 0;
}

void Machine::setNamedEventObserver(NamedEventObserver observer) {
    std::lock_guard lock(namedMutex_);
    namedObserver_ = std::move(observer);
}

void Machine::onEventSet(KEVENT* event) {
    // Until the first named event is created, setting an event costs one atomic load here and no
    // lock.
    if (!hasNamedEvents_.load(std::memory_order_relaxed)) {
        return;
    }
    std::u16string name;
    NamedEventObserver observer;
    {
        std::lock_guard lock(namedMutex_);
        auto found = std::find_if(namedEvents_.begin(), namedEvents_.end(),
                                  [event](const NamedEvent& e) { return e.event.get() == event; });
        if (found == namedEvents_.end()) {
            return;
        }
        // The count goes up before the observer is called, so an observer that reads it sees this
        // set included.
        found->sets++;
        name = found->name;
        observer = namedObserver_;
    }
    // The observer runs on copies with namedMutex_ released, so it can itself look up, create or
    // count named events.
    if (observer) {
        observer(name);
    }
}

}  // namespace os

PKEVENT IoCreateNotificationEvent(PUNICODE_STRING eventName, PHANDLE eventHandle) {
    os::RequirePassiveLevel("IoCreateNotificationEvent");
    if (eventName == nullptr || eventName->Buffer == nullptr || eventHandle == nullptr) {
        return nullptr;
    }
    // Length is in bytes: 12 bytes make a name of 6 characters. The buffer needs no terminator.
    std::u16string name(eventName->Buffer, eventName->Length / sizeof(char16_t));
    os::Machine& machine = os::Machine::current();
    // A name already in use yields the existing event, so callers that pass the same name share
    // one event while each receives a handle.
    KEVENT* event = machine.createNamedEvent(name);
    // The handle names the event object; closing it leaves the event to the Machine.
    *eventHandle = machine.dispatcher().openObjectHandle(event);
    return event;
}
