#!/usr/bin/env bash
# Plants two files of one folder in a scratch tree: the unity-name check must refuse each pair that
# would break a batch holding both, and let through each pair that compiles together.
set -u
check="$1"
# The interpreter itself, found once: a version manager's python3 is a shell script that costs most
# of a second at each of the many starts below.
python="$(python3 -c 'import sys; print(sys.executable)')"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
pair() {  # pair <refused|allowed> <first file's text> <second file's text>
  rm -rf "$scratch/src" "$scratch/tests"
  mkdir -p "$scratch/src/agent/server"
  printf '%b' "$2" >"$scratch/src/agent/server/A.cpp"
  printf '%b' "$3" >"$scratch/src/agent/server/B.cpp"
  if "$python" "$check" "$scratch" >/dev/null 2>&1; then verdict=allowed; else verdict=refused; fi
  if [ "$verdict" != "$1" ]; then
    printf 'expected %s, was %s:\n--- A.cpp\n%b\n--- B.cpp\n%b\n' "$1" "$verdict" "$2" "$3"
    exit 1
  fi
}
anonymous() { printf 'namespace kestrova {\nnamespace {\n%s\n}  // namespace\n}  // namespace kestrova\n' "$1"; }

# The clash the build met: one constant in two files.
pair refused "$(anonymous 'constexpr std::string_view headTerminator = "\\r\\n\\r\\n";')" \
  "$(anonymous 'constexpr std::string_view headTerminator = "\\r\\n\\r\\n";')"
# The same helper function, with other parameter names and a qualified return type.
pair refused "$(anonymous 'std::string_view trimmedSlashes(std::string_view text) { return text; }')" \
  "$(anonymous 'std::string_view trimmedSlashes(std::string_view path) {\n  return path;\n}')"
# A static function outside an anonymous namespace, a class, an alias of other types, a macro.
pair refused 'namespace kestrova {\nstatic bool isBlank(char c) { return c == 32; }\n}\n' \
  'namespace kestrova {\nstatic bool isBlank(char c) { return c == 9; }\n}\n'
pair refused "$(anonymous 'struct RootKey {\n  int value;\n};')" 'namespace kestrova {\nclass RootKey : public Base {};\n}\n'
pair refused "$(anonymous 'using Error = FirstError;')" "$(anonymous 'using Error = SecondError;')"
pair refused '#define CHUNK 4\nint a;\n' '#define CHUNK 8\nint b;\n'
# Overloads, one alias for one type, members of classes, declarations and named namespaces apart.
pair allowed "$(anonymous 'std::string text(int value) { return {}; }')" "$(anonymous 'std::string text(double value) { return {}; }')"
pair allowed "$(anonymous 'using Clock = std::chrono::steady_clock;')" "$(anonymous 'using Clock = std::chrono::steady_clock;')"
pair allowed 'namespace kestrova {\nint Server::port() const { return 1; }\n}\n' 'namespace kestrova {\nint Client::port() const { return 2; }\n}\n'
pair allowed "$(anonymous 'void work() {\n  int count = 0;\n  (void)count;\n}')" "$(anonymous 'void rest() {\n  int count = 1;\n  (void)count;\n}')"
pair allowed 'namespace kestrova::a_test {\nnamespace {\nconstexpr int limit = 1;\n}\n}\n' \
  'namespace kestrova::b_test {\nnamespace {\nconstexpr int limit = 2;\n}\n}\n'
pair allowed "$(anonymous 'struct Later;')" "$(anonymous 'struct Later;')"
