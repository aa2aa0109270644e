// Built for ARMv5TE on purpose: the ARMv4 instruction check must reject it
// (count leading zeros, doubleword loads, interworking returns).
int leading_zeros(unsigned x) { return __builtin_clz(x); }
long long sum_pair(const long long *p) { return p[0] + p[1]; }
