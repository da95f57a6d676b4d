// kalo-launcher: a tray launcher for one configured program. (Start-up lands next.)
#include "kalo/shell/process.hpp"

__attribute__((constructor(101))) static void prepare_process_first() { kalo::shell::prepare_process(); }

int main() { return 0; }
