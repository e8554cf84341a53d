// Whether this processor deposits and extracts bits (BMI2's pdep/pext) in a
// cycle or two. Processors of AMD's families before 0x19 have the
// instructions but run them as long microcode, slower than the plain loops
// they would replace, so the kernels that use them take their portable road
// there.
#pragma once

namespace zarn {

bool fast_bit_deposit();

}  // namespace zarn
