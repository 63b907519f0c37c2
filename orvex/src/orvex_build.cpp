// Build identity of the orvex engine.  The lexer, automaton and scanner
// sources live beside this file.
namespace orvex {
extern const char kEngineName[] = "orvex";
}  // namespace orvex
