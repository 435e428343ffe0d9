// busconv: converts CAN/LIN bus-logger files into a tree of CSV files.

#include "app/app_options.h"
#include "app/converter_config.h"

int main(int argc, char** argv) {
    int exitCode = 129;
    ConverterConfig* config = converterConfigCreate();
    if (config == nullptr) return exitCode;
    if (!appOptionsParse(config, argc, argv, &exitCode)) {
        appOptionsDestroy(config);
        return exitCode;
    }
    appOptionsDestroy(config);
    return exitCode;
}
