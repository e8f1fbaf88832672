/* Counter<T>: class-wide counts of live and created objects of a class, and NameLess,
 * the case-insensitive name order shared by the library's name-keyed maps. */
#ifndef CONFIG_LIBRARY_COUNTER_H
#define CONFIG_LIBRARY_COUNTER_H

#include <strings.h>

#include <atomic>
#include <string>

/* A class C derives privately from Counter<C>: every constructor of C (copies
 * included) adds one to both counts, its destructor takes one from aliveCount.
 * The counts are atomic so that objects made on different threads never race on
 * them; the objects themselves still serve one thread at a time. */
template <typename T>
class Counter {
public:
    static inline std::atomic<int> aliveCount{0};
    static inline std::atomic<int> createdCount{0};

    /* Plain-int snapshots, for reports and formatted output. */
    static int alive() { return aliveCount.load(); }
    static int created() { return createdCount.load(); }

protected:
    Counter() { ++aliveCount; ++createdCount; }
    Counter(const Counter &) { ++aliveCount; ++createdCount; }
    Counter &operator=(const Counter &) = default;
    ~Counter() { --aliveCount; }
};

/* Orders names as strcasecmp does: names differing only in case are one key. */
struct NameLess {
    bool operator()(const std::string &a, const std::string &b) const
    {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};

#endif
