# Front door: `make run` and `make test` set everything up on a fresh Debian 12 machine.
SHELL := /bin/bash
ARGS ?=
SANITIZE ?=
JOBS ?= $(shell nproc)
comma := ,

ifeq ($(strip $(SANITIZE)),)
BUILD_DIR := build
BUILD_TYPE := Release
# A sanitized suite runs sanitized already: the fuzz smoke runs with the plain build only.
TEST_FUZZ := fuzz-smoke
else
BUILD_DIR := build-$(subst $(comma),-,$(SANITIZE))
BUILD_TYPE := RelWithDebInfo
endif
WIN_BUILD_DIR := build-windows
FUZZ_BUILD_DIR := build-fuzz
FUZZ_SECONDS ?= 15
# Under ThreadSanitizer the tests of the scanner and the streams run (the label "scanner"), with the
# suppressions for gRPC's uninstrumented libraries; the first report stops the program that made it.
ifneq ($(findstring thread,$(SANITIZE)),)
TEST_ENV := TSAN_OPTIONS="halt_on_error=1 history_size=7 suppressions=$(CURDIR)/tests/sanitizers/tsan.supp"
TEST_SELECT := -L scanner
endif

PACKAGES := cmake make g++ pkg-config \
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler libssl-dev openssl \
  libcurl4-openssl-dev libxml2-dev libkrb5-dev libkdb5-10 libkadm5srv-mit12 libgssrpc4 libverto1 gss-ntlmssp python3-gssapi python3-winrm python3-requests-ntlm python3-ntlm-auth \
  libasio-dev libc-ares-dev zlib1g-dev nlohmann-json3-dev prometheus-cpp-dev libcivetweb-dev libyaml-cpp-dev \
  libcli11-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev nghttp2-client hyperfine nmap facter \
  g++-mingw-w64-x86-64 wine wine64 unicode-data perl python3 \
  dnsmasq nftables iproute2 util-linux python3-grpcio tmux jq \
  dpkg-dev file systemd \
  clang-14 libclang-rt-14-dev clang-format-14 clang-tidy-14

# Test peers that are unpacked into the build folder instead of installed: the prometheus package
# would start a Prometheus server (and its recommended node exporter) on every machine that runs make,
# the KDC's packages their daemons, and krb5-config would write the system's /etc/krb5.conf. Only the
# KDC's libraries are in PACKAGES.
TEST_TOOLS_DIR := $(CURDIR)/$(BUILD_DIR)/test-tools
TEST_TOOL_PACKAGES := prometheus krb5-kdc krb5-admin-server krb5-user krb5-config

.PHONY: deps build run test test-tools windows windows-package winstack bench deb clean fuzz fuzz-smoke \
  format format-check lint

deps:
	@missing=$$(for p in $(PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" != 0 ]; then \
	    echo "Missing packages. Install them with:"; echo "  sudo apt-get install -y $$missing" | tr '\n' ' '; echo; exit 1; \
	  fi; \
	  echo "Installing:" $$missing; \
	  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y $$missing; \
	fi

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DSANITIZE="$(SANITIZE)" \
	  -DWMIFACTS_EXE=$(CURDIR)/$(WIN_BUILD_DIR)/bin/wmifacts.exe -DTEST_TOOLS_DIR=$(TEST_TOOLS_DIR) > /dev/null
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The Windows build's gRPC stack, cross-built once into a cache outside the tree (cmake/winstack.sh).
winstack: deps
	WINSTACK_JOBS=$(JOBS) cmake/winstack.sh > /dev/null

# A build folder configured against another stack starts afresh: its cache names that stack's files.
windows: deps
	prefix=$$(WINSTACK_JOBS=$(JOBS) cmake/winstack.sh) && \
	if [ "$$(cat $(WIN_BUILD_DIR)/winstack 2>/dev/null)" != "$$prefix" ]; then \
	  rm -f $(WIN_BUILD_DIR)/CMakeCache.txt; mkdir -p $(WIN_BUILD_DIR); echo "$$prefix" > $(WIN_BUILD_DIR)/winstack; fi && \
	cmake -S . -B $(WIN_BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DVELKOR_WINSTACK="$$prefix" \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake > /dev/null
	cmake --build $(WIN_BUILD_DIR) -j $(JOBS)

# The Windows zip, from what `windows` made: $(WIN_BUILD_DIR)/velkor-<version>-windows-x64.zip.
windows-package: windows
	cd $(WIN_BUILD_DIR) && cpack -G ZIP

run: build
	exec $(BUILD_DIR)/bin/velkor $(ARGS)

test-tools: deps
	@for p in $(TEST_TOOL_PACKAGES); do \
	  [ -f $(TEST_TOOLS_DIR)/$$p/.unpacked ] && continue; \
	  tmp=$$(mktemp -d) && chmod 755 $$tmp && \
	  { (cd $$tmp && apt-get download $$p) || { apt-get update && (cd $$tmp && apt-get download $$p); }; } && \
	  rm -rf $(TEST_TOOLS_DIR)/$$p && mkdir -p $(TEST_TOOLS_DIR)/$$p && \
	  dpkg-deb -x $$tmp/$${p}_*.deb $(TEST_TOOLS_DIR)/$$p && touch $(TEST_TOOLS_DIR)/$$p/.unpacked; \
	  rc=$$?; rm -rf $$tmp; [ $$rc = 0 ] || exit $$rc; \
	done

test: format-check build windows test-tools $(TEST_FUZZ)
	cd $(BUILD_DIR) && $(TEST_ENV) ctest --output-on-failure -j $(JOBS) --timeout 600 $(TEST_SELECT)

# The Debian package, from what `build` made: $(BUILD_DIR)/velkor_<version>_<arch>.deb.
deb: build
	cd $(BUILD_DIR) && cpack -G DEB

# The fuzz targets are the project's own build in its fuzz mode; a folder configured from another
# source folder (the fuzz targets were once a project of their own) starts afresh.
fuzz: deps
	@if [ -f $(FUZZ_BUILD_DIR)/CMakeCache.txt ] && \
	  ! grep -qx 'CMAKE_HOME_DIRECTORY:INTERNAL=$(CURDIR)' $(FUZZ_BUILD_DIR)/CMakeCache.txt; then \
	  rm -f $(FUZZ_BUILD_DIR)/CMakeCache.txt; fi
	cmake -S . -B $(FUZZ_BUILD_DIR) -DVELKOR_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 > /dev/null
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS)

fuzz-smoke: fuzz
	fuzz/smoke.sh $(FUZZ_BUILD_DIR)/bin $(FUZZ_SECONDS)

bench: build windows
	@for b in bench/*; do [ -x "$$b" ] && [ -f "$$b" ] && { echo "== $$b"; "$$b" $(CURDIR)/$(BUILD_DIR)/bin; }; done; true

# The project's own C++ sources, tracked or new (never a build folder's generated code), that exist.
CLANG_FORMAT := clang-format-14
CLANG_TIDY := clang-tidy-14
SOURCE_DIRS := modules tests fuzz bench
existing = while read -r f; do [ -f "$$f" ] && echo "$$f"; done
own_sources = git ls-files --cached --others --exclude-standard -- \
  $(foreach d,$(SOURCE_DIRS),'$(d)/*.cpp' '$(d)/*.h') | $(existing)
# What this branch changed against LINT_BASE, committed or not. The _win32 files are left out: the
# native build's compile commands cannot parse them.
LINT_BASE ?= main
changed_sources = { git diff --name-only $(LINT_BASE)...HEAD -- $(SOURCE_DIRS); \
  git diff --name-only HEAD -- $(SOURCE_DIRS); git ls-files --others --exclude-standard -- $(SOURCE_DIRS); } \
  | grep -E '\.(cpp|h)$$' | grep -v '_win32[._]' | sort -u | $(existing)
format_check = $(own_sources) | xargs -r $(CLANG_FORMAT) --dry-run -Werror \
  || { echo "The sources above are not formatted: make format rewrites them."; false; }

format: deps
	@$(own_sources) | xargs -r $(CLANG_FORMAT) -i

format-check: deps
	@$(format_check)

# clang-tidy reads the compile commands and generated headers of the build (of the fuzz build for
# fuzz/); .clang-tidy names the checks.
lint: build fuzz
	@rc=0; $(format_check) || rc=1; \
	files=$$($(changed_sources)); \
	if [ -z "$$files" ]; then echo "No C++ source changed against $(LINT_BASE): clang-tidy has nothing to read."; \
	else echo "clang-tidy:" $$files; \
	  for f in $$files; do case $$f in fuzz/*) echo "$(FUZZ_BUILD_DIR) $$f";; *) echo "$(BUILD_DIR) $$f";; esac; done \
	  | xargs -P $(JOBS) -n 2 sh -c '$(CLANG_TIDY) -p "$$0" --quiet --warnings-as-errors="*" "$$1"' || rc=1; fi; \
	exit $$rc

clean:
	rm -rf build build-* 
