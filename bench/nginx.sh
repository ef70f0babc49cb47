# Sourced by the benchmark scripts that measure against nginx (ROOT: the
# repository).
#
# zq_nginx_install PACKAGE...: installs nginx and the packages named like
# every other package the scripts need (scripts/deps.sh; no daemon starts
# at install time) and sets NGINX to its program. nginx is never started
# system-wide here: the package enables its system unit, so when this call
# installed it, the unit is disabled again.
zq_nginx_install() {
    local had_nginx
    had_nginx=$(dpkg-query -W -f='${Status}' nginx 2>/dev/null | grep -c "ok installed" || true)
    ZQ_EXTRA_PACKAGES="${ZQ_EXTRA_PACKAGES:-} nginx $*"
    source "$ROOT/scripts/deps.sh"
    if [ "$had_nginx" = 0 ] && command -v systemctl >/dev/null 2>&1; then
        systemctl disable --quiet nginx.service >/dev/null 2>&1 || true
    fi
    NGINX=$(command -v nginx || echo /usr/sbin/nginx)
}

# zq_nginx_conf DIR SERVER [SERVER...]: writes DIR/nginx/nginx.conf for an
# nginx of the benchmark's own: one worker in the foreground, its pid, logs
# and temporary files under DIR/nginx, no access log, Connection: close
# (a server block may set keepalive_timeout of its own), the file settings
# of Debian's packaged configuration (sendfile and tcp_nopush on); each
# SERVER is the body of one server block.
zq_nginx_conf() {
    local servers="" body
    for body in "${@:2}"; do
        servers="$servers    server {
        $body
    }
"
    done
    mkdir -p "$1/nginx"
    cat > "$1/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $1/nginx/nginx.pid;
error_log $1/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    keepalive_timeout 0;
    sendfile on;
    tcp_nopush on;
    client_body_temp_path $1/nginx;
    proxy_temp_path $1/nginx;
    fastcgi_temp_path $1/nginx;
    uwsgi_temp_path $1/nginx;
    scgi_temp_path $1/nginx;
    types { text/html html; }
    default_type application/octet-stream;
$servers}
CONF
}
