#pragma once

// Every wait, interval and time-out of the application in one place. The
// defaults are the product's values and the product always runs them; tests
// shrink them so that no test sleeps through a real interval.
//
// Each subsystem keeps its values in its own section below; add a field to
// your section rather than a constant in your own file.

namespace orvo {

struct Timings {
  // --- safety loop and final shutdown ---

  // --- shutdown command runner ---

  // --- connection and commands ---

  // --- desktop shell ---
};

}  // namespace orvo
