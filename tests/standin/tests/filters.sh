#!/usr/bin/env bash
# Filter files and the metadata-only / data-only forms of gpbackup and
# gprestore: each case restores exactly the tables it names, with their rows.
. "$(dirname "$0")/lib.sh"

dir="$area/filters_$$"
mdw_dir="$(info backup_area_mdw)/filters_$$"
trap 'in_env rm -rf "$dir"; for h in sdw1 sdw2; do as_gpadmin "ssh $h rm -rf $dir" || true; done
      as_gpadmin "dropdb --if-exists flt; dropdb --if-exists flt_src" >/dev/null 2>&1 || true' EXIT
in_env install -d -o gpadmin -g gpadmin "$dir"
as_gpadmin "dropdb --if-exists flt_src >/dev/null 2>&1; createdb -T demo flt_src"
printf 'Sales\n' >"$mdw_dir/sales.schema"
printf 'archive\n' >"$mdw_dir/archive.schema"
printf '"Sales".region\n' >"$mdw_dir/region.table"
printf 'public.orders\n' >"$mdw_dir/orders.table"
printf 'public.orders\n"Sales"."Order Items"\n' >"$mdw_dir/two.table"

timestamp_of() { sed -n 's/.*Backup Timestamp = \([0-9]\{14\}\)$/\1/p' <<<"$1"; }
# schema.table=rows, one line per user table of a database, sorted
tables_of() {
    as_gpadmin "psql -X -d $1 -tA -c \"SELECT format('%s.%s=%s', schemaname, tablename,
        (xpath('/row/c/text()', query_to_xml(format('SELECT count(*) AS c FROM %I.%I', schemaname, tablename), false, true, '')))[1])
        FROM pg_tables WHERE schemaname NOT IN ('pg_catalog', 'information_schema') ORDER BY 1\""
}
backup() { timestamp_of "$(as_gpadmin "gpbackup --dbname flt_src --backup-dir $dir --no-compression $1")"; }
restore() {
    local out
    out=$(as_gpadmin "dropdb --if-exists flt >/dev/null 2>&1; gprestore --backup-dir $dir --timestamp $1 --redirect-db flt --create-db $2" 2>&1) ||
        fail "restore of $1 with [$2] failed: $out"
}

# The source's tables and row counts; each case names the tables it keeps.
src=$(tables_of flt_src)
expected_for() { # "all", "empty" or table names separated by commas
    local line
    while IFS= read -r line; do
        case "$1" in
            all) printf '%s\n' "$line" ;;
            empty) printf '%s=0\n' "${line%=*}" ;;
            *) [[ ",$1," == *",${line%=*},"* ]] && printf '%s\n' "$line" ;;
        esac
    done <<<"$src"
}
full=$(backup "--leaf-partition-data")
cases=0
while IFS='|' read -r what backup_args restore_args kept <&3; do
    cases=$((cases + 1))
    if [ -n "$backup_args" ]; then ts=$(backup "$backup_args"); else ts=$full; fi
    restore "$ts" "$restore_args"
    expect_eq "$what" "$(expected_for "$kept")" "$(tables_of flt)"
done 3<<EOF_CASES
full backup|||all
include schema at backup|--include-schema-file $dir/sales.schema||Sales.Order Items,Sales.region
exclude schema at backup|--exclude-schema-file $dir/archive.schema||Sales.Order Items,Sales.region,public.customers,public.orders
include schema, exclude table|--include-schema-file $dir/sales.schema --exclude-table-file $dir/region.table||Sales.Order Items
exclude table at backup|--exclude-table-file $dir/orders.table||Sales.Order Items,Sales.region,archive.MixedCase,archive.events,public.customers
include tables at backup|--include-table-file $dir/two.table||Sales.Order Items,public.orders
include table at restore||--include-table-file $dir/orders.table|public.orders
exclude schema at restore||--exclude-schema-file $dir/archive.schema|Sales.Order Items,Sales.region,public.customers,public.orders
metadata only|--metadata-only||empty
EOF_CASES
expect_eq "cases run" 9 "$cases"

# A data-only backup goes into a database that already has the tables.
meta=$(backup "--metadata-only")
data=$(backup "--data-only --leaf-partition-data")
restore "$meta" ""
as_gpadmin "gprestore --backup-dir $dir --timestamp $data --redirect-db flt" >/dev/null
expect_eq "data only into existing tables" "$src" "$(tables_of flt)"
echo "filters: ok"
