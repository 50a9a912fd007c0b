// Indivisible access to the few context fields that one thread writes under the device lock and another reads
// without it (PowerEnabled, IntervalMs). Each access moves the whole field at once; ordering between threads
// comes from the events that accompany the changes, not from these accesses.
#pragma once

template <typename T>
inline T ReadIndivisible(const T* Field) {
  return __atomic_load_n(Field, __ATOMIC_RELAXED);
}

template <typename T>
inline void WriteIndivisible(T* Field, T Value) {
  __atomic_store_n(Field, Value, __ATOMIC_RELAXED);
}
