/* Collection<T>: the growable array that holds list-valued option values. */
#ifndef CONFIG_TYPES_COLLECTION_H
#define CONFIG_TYPES_COLLECTION_H

#include <climits>
#include <new>
#include <utility>

#include "config/types/base_class.h"
#include "config/types/msg_log.h"

/* Elements are copied in and out by assignment; T must be default-constructible.
 * Not safe for use by two threads at once. */
template <typename T>
class Collection : public BaseClass {
public:
    Collection() = default;
    Collection(const Collection &other);
    Collection &operator=(const Collection &other);
    ~Collection() override { delete[] data_; }

    /* Number of elements in use / number of slots allocated. */
    int size() const { return count_; }
    int capacity() const { return capacity_; }

    /* Adds n slots, or growStep slots when n <= 0. Refused (and reported) beyond
     * maxCapacity: 100012, status 20, severity 2; the collection is unchanged.
     * Returns true when the storage grew. */
    bool grow(int n = 0);

    /* Element at index. Under autoGrow an index equal to size() appends a fresh
     * element first. Any other index outside 0..size()-1 reports 100338 (status 8,
     * severity 4) and yields a scratch element that belongs to no position: writes
     * to it are lost, reads give a default-constructed T. The scratch element is
     * also what an append refused by the capacity limit yields. */
    T &operator[](int index);
    const T &operator[](int index) const;

    /* Appends a copy of element, growing by growStep when full. Returns false (and
     * changes nothing) when the growth was refused. */
    bool add(const T &element);

    /* Sets the element count to n, growing the storage to exactly n slots when it
     * is smaller. Elements beyond the old count are unspecified until assigned.
     * Returns false (and changes nothing) for a negative n or a refused growth. */
    bool resize(int n);

    /* Forgets every element; the storage stays. */
    void clear() { count_ = 0; }

    bool getAutoGrow() const { return autoGrow_; }
    void setAutoGrow(bool on) { autoGrow_ = on; }
    int getGrowStep() const { return growStep_; }
    /* Steps below 1 are ignored. */
    void setGrowStep(int step) { if (step > 0) growStep_ = step; }
    int getMaxCapacity() const { return maxCapacity_; }
    /* 0 means no limit; negative values are ignored. */
    void setMaxCapacity(int limit) { if (limit >= 0) maxCapacity_ = limit; }

    T *begin() { return data_; }
    T *end() { return data_ + count_; }
    const T *begin() const { return data_; }
    const T *end() const { return data_ + count_; }

private:
    T &scratch(int index) const;

    int count_ = 0;
    int capacity_ = 0;
    T *data_ = nullptr;
    bool autoGrow_ = false;
    int growStep_ = 8;
    int maxCapacity_ = 0;
    mutable T spare_{};
};

template <typename T>
Collection<T>::Collection(const Collection &other)
    : BaseClass(), autoGrow_(other.autoGrow_), growStep_(other.growStep_),
      maxCapacity_(other.maxCapacity_)
{
    if (other.count_ > 0 && grow(other.count_)) {
        for (int i = 0; i < other.count_; ++i)
            data_[i] = other.data_[i];
        count_ = other.count_;
    }
}

template <typename T>
Collection<T> &Collection<T>::operator=(const Collection &other)
{
    if (this == &other)
        return *this;
    Collection copy(other);
    std::swap(count_, copy.count_);
    std::swap(capacity_, copy.capacity_);
    std::swap(data_, copy.data_);
    autoGrow_ = other.autoGrow_;
    growStep_ = other.growStep_;
    maxCapacity_ = other.maxCapacity_;
    return *this;
}

template <typename T>
bool Collection<T>::grow(int n)
{
    long long step = n > 0 ? n : growStep_;
    long long wanted = static_cast<long long>(capacity_) + step;
    if ((maxCapacity_ != 0 && wanted > maxCapacity_) || wanted > INT_MAX) {
        MsgLog::getInstance()->log(PM_ST_COLLECTION_FULL, PM_SEV_WARNING,
                                   PM_MSG_NOT_ENOUGH_MEMORY, 0);
        return false;
    }
    T *fresh = new (std::nothrow) T[static_cast<size_t>(wanted)];
    if (!fresh) {
        MsgLog::getInstance()->log(PM_ST_NO_MEMORY, PM_SEV_WARNING, PM_MSG_NOT_ENOUGH_MEMORY, 0);
        return false;
    }
    for (int i = 0; i < count_; ++i)
        fresh[i] = std::move(data_[i]);
    delete[] data_;
    data_ = fresh;
    capacity_ = static_cast<int>(wanted);
    return true;
}

template <typename T>
T &Collection<T>::scratch(int index) const
{
    MsgLog::getInstance()->log(PM_ST_BAD_INDEX, PM_SEV_INTERNAL, PM_MSG_BAD_INDEX, 2,
                               KSMRES_INT, index, KSMRES_LONG, static_cast<long>(count_) - 1);
    spare_ = T();
    return spare_;
}

template <typename T>
T &Collection<T>::operator[](int index)
{
    if (autoGrow_ && index == count_) {
        if (count_ == capacity_ && !grow(growStep_)) {
            spare_ = T();
            return spare_;
        }
        data_[count_] = T();
        return data_[count_++];
    }
    if (index >= 0 && index < count_)
        return data_[index];
    return scratch(index);
}

template <typename T>
const T &Collection<T>::operator[](int index) const
{
    if (index >= 0 && index < count_)
        return data_[index];
    return scratch(index);
}

template <typename T>
bool Collection<T>::add(const T &element)
{
    if (count_ == capacity_) {
        /* element may live in the storage that growing releases */
        T copy = element;
        if (!grow(growStep_))
            return false;
        data_[count_++] = std::move(copy);
        return true;
    }
    data_[count_++] = element;
    return true;
}

template <typename T>
bool Collection<T>::resize(int n)
{
    if (n < 0)
        return false;
    if (capacity_ < n && !grow(n - capacity_))
        return false;
    count_ = n;
    return true;
}

#endif
