// Built as the unit is, it carries nothing but the ELF attributes the board
// binary takes: ARMv4, ARM state only.
namespace {
[[maybe_unused]] constexpr int armv4_attributes = 0;
}  // namespace
