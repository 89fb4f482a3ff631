// A program whose unwind table holds a frame description over zero bytes of code, as GCC emits for
// an empty cold part of a function: the unwind-table check must refuse it.
asm(R"(
  .text
  .type emptyColdPart, @function
emptyColdPart:
  .cfi_startproc
  .cfi_endproc
  .size emptyColdPart, 0
)");

int main() { return 0; }
