#pragma once
// The orderings every ranked list of the search sorts by: floats compared so that NaNs and signed
// zeros have a fixed place, and so no two runs can order a tie differently.

namespace velto::search {

// IEEE 754 total order: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
int total_order_compare(double a, double b);
int total_order_compare(float a, float b);

}  // namespace velto::search
