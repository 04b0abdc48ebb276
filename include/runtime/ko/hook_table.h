/* A hook table installed by copy. Tables lead with a u64 byte size; the
 * installer copies at most that many bytes, so a caller may pass a table on
 * its stack, and one built against a shorter table leaves the later entries
 * empty. Readers always see a whole table. */
#pragma once

#include <string.h>

#include <atomic>

#include "ko/base.h"

namespace ko {

template <class T>
class InstalledTable {
public:
    explicit constexpr InstalledTable(const T *defaults) : defaults_(defaults) {}

    /* Null restores the defaults; a table stating less than its size word is
     * refused. The copy's size word says what it holds: the whole table. */
    bool Install(const T *table)
    {
        if (!table) {
            current_.store(nullptr);
            return true;
        }
        u64 stated = 0;
        memcpy(&stated, table, sizeof stated);
        if (stated < sizeof stated)
            return false;
        // Two copies in turn: a reader of the one in force is not written under.
        T &copy = copies_[next_.fetch_xor(1) & 1];
        memset(&copy, 0, sizeof copy);
        memcpy(&copy, table, stated < sizeof copy ? stated : sizeof copy);
        const u64 size = sizeof copy;
        memcpy(&copy, &size, sizeof size);
        current_.store(&copy);
        return true;
    }

    const T *Get() const
    {
        const T *t = current_.load();
        return t ? t : defaults_;
    }

private:
    const T *defaults_;
    T copies_[2] = {};
    std::atomic<u32> next_{0};
    std::atomic<const T *> current_{nullptr};
};

} // namespace ko
