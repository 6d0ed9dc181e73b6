# Entry points: `make run` builds and starts the app, `make test` builds and runs
# every test. Both install what they need first. `make install` puts the app into a
# folder the user owns, `make package` makes a Debian package of it.
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# The build's own makes stay quiet about the folders they enter.
MAKEFLAGS += --no-print-directory
# `make run` starts the app from this folder, not from $(BUILD_DIR): the app keeps
# its data beside its executable, and no build or clean step ever removes this folder.
RUN_DIR ?= run
# What the app itself writes beside its executable: a refresh of the run folder
# never replaces these, and `make clean` never deletes a data folder.
APP_STATE := data backups updates webview_data
# Where `make install` puts the app: a folder the user owns, since the app writes its
# data beside its executable (<PREFIX>/lib/quarlo-pod/data).
PREFIX ?= $(HOME)/.local
# The fuzz targets build with clang and sanitizers in a folder of their own; `make test`
# runs each for a short budget, `make fuzz-long` for FUZZ_SECONDS each.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 300
# The Windows build: cross-compiled with MinGW-w64, tested under Wine.
WIN_BUILD_DIR ?= build-win

.PHONY: all deps configure build app run test unit bench clean install package fuzz fuzz-long \
	windows-configure windows windows-build windows-test

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release \
	  -DQUARLO_FUZZ_DIR=$(abspath $(FUZZ_DIR)) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j$(JOBS)

# The executable and its app folder only; the tests are built by `make test`.
app: configure
	@cmake --build $(BUILD_DIR) -j$(JOBS) --target quarlo-pod

# Refreshes the run folder from the app folder, then starts the app there. Each
# entry is copied beside its old self and renamed over it, so a copy of the app
# still running from the folder keeps its executable. Data that an older `make run`
# left in the app folder moves to the run folder once, when the run folder has none.
run: app
	@set -e; mkdir -p "$(RUN_DIR)"; \
	if [ -d "$(BUILD_DIR)/app/data" ] && [ ! -e "$(RUN_DIR)/data" ]; then \
	  mv "$(BUILD_DIR)/app/data" "$(RUN_DIR)/data"; \
	  echo "make run: moved the app data from $(BUILD_DIR)/app/data to $(RUN_DIR)/data"; \
	fi; \
	for entry in "$(BUILD_DIR)"/app/*; do \
	  name=$${entry##*/}; \
	  case " $(APP_STATE) " in *" $$name "*) continue ;; esac; \
	  rm -rf "$(RUN_DIR)/.$$name.new"; \
	  cp -a "$$entry" "$(RUN_DIR)/.$$name.new"; \
	  rm -rf "$(RUN_DIR)/$$name"; \
	  mv "$(RUN_DIR)/.$$name.new" "$(RUN_DIR)/$$name"; \
	done
	@$(RUN_DIR)/quarlo-pod $(ARGS)

# The Windows build is cross-built here and its tests (the win32 platform tests and
# the integration suite against QuarloPod.exe) run under Wine.
test: build fuzz windows-build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j$(JOBS) --timeout 1800
	@cd $(WIN_BUILD_DIR) && ctest --output-on-failure -L wine --timeout 1800

# QuarloPod.zip (QuarloPod.exe, sqlite3.dll, ui/) in $(WIN_BUILD_DIR), for Windows
# desktops. The SQLite amalgamation is fetched from npm into the build folder once.
windows-configure: deps
	@cmake -S . -B $(WIN_BUILD_DIR) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/mingw-w64-x86_64.cmake) >/dev/null

windows: windows-configure
	@cmake --build $(WIN_BUILD_DIR) -j$(JOBS) --target windows_zip
	@echo "make windows: $(WIN_BUILD_DIR)/QuarloPod.zip"

# The Windows build with its tests (the win32 platform tests and the integration
# suite against QuarloPod.exe); `make windows-test` runs all of them under Wine.
windows-build: windows-configure
	@cmake --build $(WIN_BUILD_DIR) -j$(JOBS)

windows-test: windows-build
	@cd $(WIN_BUILD_DIR) && ctest --output-on-failure -L wine --timeout 1800

unit: build
	@$(BUILD_DIR)/tests/unit_tests

fuzz: deps
	@cmake -S . -B $(FUZZ_DIR) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQUARLO_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_DIR) -j$(JOBS)

fuzz-long: fuzz
	@bash tests/fuzz/run.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

# The app folder into <PREFIX>/lib/quarlo-pod (its data there is kept), the launcher
# <PREFIX>/bin/quarlo-pod linked to it, a desktop entry and an icon. Programs that
# still run keep their files: each one is replaced, not rewritten.
install: app
	@cmake --install $(BUILD_DIR) --prefix "$(PREFIX)" --component app
	@cmake --install $(BUILD_DIR) --prefix "$(PREFIX)" --component user_launcher
	@echo "make install: the app is in $(PREFIX)/lib/quarlo-pod (its data goes to data/ there);"
	@echo "  start it with $(PREFIX)/bin/quarlo-pod or from the desktop's menu (Quarlo Pod)"

# A Debian package of the app (under /usr, each user's data in their own folder),
# written to $(BUILD_DIR)/package/.
package: app
	@cd $(BUILD_DIR) && cpack --config CPackConfig.cmake

bench: build
	@bash bench/run.sh $(BUILD_DIR)

# Deletes the builds (Linux and Windows), except any data folder in them (the app's
# data, left by running an app folder inside a build), which is kept and named. Paths
# are matched relative to each build folder, so a "data" folder above it does not count.
clean:
	@set -e; for dir in "$(BUILD_DIR)" "$(WIN_BUILD_DIR)"; do \
	  if [ -d "$$dir" ]; then \
	    (cd "$$dir" && \
	     find . ! -type d ! -path '*/data/*' -exec rm -f {} + && \
	     find . -depth -mindepth 1 -type d -empty ! -name data ! -path '*/data/*' -delete && \
	     find . -type d -name data ! -path '*/data/*' \
	       -printf "make clean: kept the data folder $$dir/%P\n"); \
	    rmdir "$$dir" 2>/dev/null || true; \
	  fi; \
	done
	@rm -rf $(FUZZ_DIR)
