#include "vyr/shell/app.hpp"

int main() { vyr::shell::run_application(); }
