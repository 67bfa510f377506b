// imgbatch: converts the images named in a list file. Everything but the wiring is in driver/.
#include "driver/command_line.h"

int main(int argc, char** argv) {
  return imgbatch::Main(argc, argv);
}
