// A library the lazy-binding tests open on their first call; the test program does not link it.
#include <stdarg.h>

// Integers, doubles and a variadic tail, so that every kind of argument register must survive binding.
double pelso_lazy_probe_mix(int a, double b, long c, double d, int count, ...) {
    double sum = a + b + (double)c + d;
    va_list args;
    va_start(args, count);
    for (int i = 0; i < count; ++i) sum += va_arg(args, double);
    va_end(args);
    return sum;
}

int pelso_lazy_probe_negate(int value) { return -value; }

// A variable, which has no stub: the code asks for its address.
int pelso_lazy_probe_answer = 41;

static int late_value;

void pelso_lazy_probe_late_set(int value) { late_value = value; }

int pelso_lazy_probe_late_get(void) { return late_value; }
