#!/usr/bin/env bash
# The whole registration, on this machine: makes a fresh certificate authority and a server
# certificate for localhost, starts the reference registration service on loopback, builds the
# program against it (a real vendor build: the endpoint and the authority file are compiled in),
# runs the program in the terminal, prints the rows the service stored, and stops the service.
#
# Everything goes to build-demo/ (the build, demo-certs/, the database, the service log and
# run/, the program's working directory). Environment: KV_DEMO_EMAIL, the address to give when
# no terminal is attached (default ops@kestravonix-demo.example).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-demo
certs=$out/demo-certs
db=$out/demo-registrations.sqlite
log=$out/service.log
run_dir=$out/run

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

service_pid=""
stop_service() {
    if [[ -n $service_pid ]] && kill -0 "$service_pid" 2>/dev/null; then
        kill -TERM "$service_pid"
        wait "$service_pid" 2>/dev/null || true
    fi
    service_pid=""
}
trap stop_service EXIT

configure() {
    cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF -DKV_BUILD_TOOLS=ON \
        -DKV_REGISTRATION_ENDPOINT="$1" -DKV_CA_BUNDLE="$certs/ca.pem" >/dev/null
}

say "Building the registration service and ucid-open (build-demo/)"
configure "https://localhost:8443/dr.php"
cmake --build "$out" -j2 --target kv-registration-service ucid-open

say "Making a fresh certificate authority and a server certificate for localhost"
rm -rf "$certs"
bash "$root/tests/tools/make_test_certificates.sh" "$certs"
echo "authority: $certs/ca.pem   server: $certs/server.pem"

say "Starting the registration service on loopback"
rm -f "$db" "$log"
ready=$out/service.ready
rm -f "$ready"
"$out/tools/kv-registration-service/kv-registration-service" --port 0 \
    --cert "$certs/server.pem" --key "$certs/server-key.pem" --db "$db" \
    >"$ready" 2>"$log" &
service_pid=$!
for _ in $(seq 1 100); do
    [[ -s $ready ]] && break
    kill -0 "$service_pid" 2>/dev/null || { cat "$log" >&2; exit 1; }
    sleep 0.1
done
line=$(head -n 1 "$ready")
[[ $line =~ ^listening\ on\ https://127\.0\.0\.1:([0-9]+)/dr\.php$ ]] || {
    echo "the service did not start: $line" >&2
    cat "$log" >&2
    exit 1
}
port=${BASH_REMATCH[1]}
endpoint="https://localhost:$port/dr.php"
echo "$line (the program will reach it as $endpoint)"

say "Building the program against $endpoint"
configure "$endpoint"
cmake --build "$out" -j2 --target kestravonix-setup

say "Running the program"
rm -rf "$run_dir"
mkdir -p "$run_dir"
program=$out/src/enrol/kestravonix-setup
if [[ -t 0 ]]; then
    echo "Answer its dialogs in this terminal: a business e-mail address, then y to confirm."
    (cd "$run_dir" && "$program")
else
    email=${KV_DEMO_EMAIL:-ops@kestravonix-demo.example}
    echo "No terminal: answering the dialogs with $email and Yes."
    # A session of its own has no controlling terminal, so the dialogs read standard input.
    (cd "$run_dir" && printf '%s\ny\n\n' "$email" | setsid -w "$program")
fi

say "The service's log"
cat "$log"

say "Stored registrations (kv-registration-service --list)"
stop_service
printf 'columns: id, received (UTC), source, client, verdict, reason, sealing date, e-mail,\n'
printf '         hardware digest, request record, marketing record, missing units, replay of\n'
"$out/tools/kv-registration-service/kv-registration-service" --list --db "$db"

shopt -s nullglob
for file in "$run_dir"/UCID_*.txt; do
    say "The program left an offline request file: $(basename "$file") (ucid-open)"
    "$out/tools/ucid-open/ucid-open" "$file" || true
done

say "Done: the database is $db"
