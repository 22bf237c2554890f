#pragma once
// A stand-in for the system resolver, linked into a test program so that it takes the place of the C
// library's getaddrinfo for every caller in the process. Names of the form "slow-<milliseconds>.test" (or
// "slow-<milliseconds>-<anything>.test", to tell lookups of the same delay apart) answer 127.0.0.1 after that
// delay; "unknown.test" has no address; every other name goes to the system.

namespace vyr::relay::testing {

// How many slow lookups have begun, and how many have answered, so far.
int slow_lookups_started();
int slow_lookups_answered();
// The most slow lookups that were under way at one time so far.
int most_slow_lookups_at_once();

}  // namespace vyr::relay::testing
