// Test probe for the native amount arithmetic: reads one request a line and
// answers with the bit pattern of the double it computes, so the tests can
// hold every result against the interpreter's own. Built by the tests.
//
//   r X        round(x, 2) on the plain double
//   k X        round(x, 2) through the native number kind, x a computed float
//   a X        round(x, 2) through the native number kind, x a run's argument
//   s X Y      round(round(x, 2) + round(y, 2), 2)
//   d X Y      round(round(x, 2) - round(y, 2), 2)
//   m N X      round(N * x, 2), N a whole count
//   c N X      round(N * round(x, 2) / 6, 2)
//   g X Y Z W  round(x, 2) >= (round(y, 2) - round(z, 2)) + round(w, 2), as 1.0 or 0.0
//   e X Y      the rounding error x * y - fl(x * y), as the error-free product gives it
//
// X, Y, Z, W are doubles as 16 hex digits, or ints as "i" and decimal digits;
// they enter as a run's arguments do.
#include "cents.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

using quorvex::DoubleKind;
using Num = DoubleKind::Num;

namespace {

double from_bits(std::uint64_t b) {
    double d;
    std::memcpy(&d, &b, sizeof d);
    return d;
}

std::uint64_t to_bits(double d) {
    std::uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

long long whole(const std::string& t) { return std::strtoll(t.c_str() + (t.empty() || t[0] != 'i' ? 0 : 1), nullptr, 10); }

Num amount(const std::string& t) {
    if (!t.empty() && t[0] == 'i') return DoubleKind::integer(std::strtoll(t.c_str() + 1, nullptr, 10));
    return DoubleKind::argument(from_bits(std::strtoull(t.c_str(), nullptr, 16)));
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string op, a, b, c, d;
        in >> op >> a >> b >> c >> d;
        double out = 0.0;
        if (op == "r") {
            out = quorvex::cents::round2(amount(a).v);
        } else if (op == "k") {
            out = DoubleKind::round2(DoubleKind::real(amount(a).v)).v;
        } else if (op == "a") {
            out = DoubleKind::round2(amount(a)).v;
        } else if (op == "s" || op == "d") {
            const Num x = DoubleKind::round2(amount(a));
            const Num y = DoubleKind::round2(amount(b));
            out = DoubleKind::round2(op == "s" ? DoubleKind::add(x, y) : DoubleKind::sub(x, y)).v;
        } else if (op == "m") {
            out = DoubleKind::round2(DoubleKind::mul(DoubleKind::count(whole(a)), amount(b))).v;
        } else if (op == "c") {
            const Num stake = DoubleKind::round2(amount(b));
            const Num product = DoubleKind::mul(DoubleKind::count(whole(a)), stake);
            out = DoubleKind::round2(DoubleKind::truediv(product, DoubleKind::count(6))).v;
        } else if (op == "g") {
            const Num x = DoubleKind::round2(amount(a));
            const Num floor = DoubleKind::sub(DoubleKind::round2(amount(b)), DoubleKind::round2(amount(c)));
            out = DoubleKind::ge(x, DoubleKind::add(floor, DoubleKind::round2(amount(d)))) ? 1.0 : 0.0;
        } else if (op == "e") {
            const double x = amount(a).v, y = amount(b).v;
            out = quorvex::cents::product_error(x, y, x * y);
        } else {
            std::cout << "?" << std::endl;
            continue;
        }
        char buf[32];
        std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(to_bits(out)));
        std::cout << buf << std::endl;
    }
    return 0;
}
