/* A process-wide guard over writes that must never be cut off (a quarantine copy with its INDEX line, a notice file), so that a stop may end the process between them. */
#ifndef DAEMON_CORE_STOPGUARD_H
#define DAEMON_CORE_STOPGUARD_H

/* Marks the start of a guarded write in this thread. Nests: only the outermost enter
 * of a thread counts. Blocks for good once stopguard_close has been called (the
 * process is about to end), so no new guarded write starts after it. */
void stopguard_enter(void);

/* Marks the end of the write started by the matching stopguard_enter. */
void stopguard_leave(void);

/* Waits until no guarded write is in progress and keeps new ones from starting; call
 * right before ending the process without releasing what running threads use. Not
 * undone. Blocks while a guarded write runs. */
void stopguard_close(void);

/* Number of guarded writes in progress (for tests). */
int stopguard_active(void);

/* Holds the guard for the lifetime of the holder. */
struct StopGuardHold {
    StopGuardHold() { stopguard_enter(); }
    ~StopGuardHold() { stopguard_leave(); }
    StopGuardHold(const StopGuardHold &) = delete;
    StopGuardHold &operator=(const StopGuardHold &) = delete;
};

#endif
