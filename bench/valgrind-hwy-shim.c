/* Preloaded under valgrind only (bench/overhead.py): libhwy times its clock with rdtscp
 * while it loads, an instruction valgrind 3.19 does not know, which would end every
 * process that loads libjxl. Its call goes through the PLT, so this answer takes its place;
 * nothing a conversion does reads it. */
unsigned long long _ZN3hwy8platform15TimerResolutionEv(void) { return 1; }
