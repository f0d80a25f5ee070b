package main

import (
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
)

// The proxy command stands between a client and a server (MariaDB, say) and cuts a
// connection in the middle of a reply, whatever the protocol and with TLS inside:
//
//	tdssim proxy -to 127.0.0.1:PORT [-stdin-control]
//
// The first line of standard output is {"addr":"127.0.0.1:PORT"}. Control lines on standard
// input, each answered by "ok":
//
//	cut-after-bytes N   of the server's bytes sent from now on, the connection that carries
//	                    byte N+1 is closed (both ways) instead; once, then it passes again

type cutter struct {
	mu    sync.Mutex
	armed bool
	left  int64
}

// allow returns how many of n bytes may pass, and whether the connection is to be cut after.
func (c *cutter) allow(n int) (int, bool) {
	c.mu.Lock()
	defer c.mu.Unlock()
	if !c.armed {
		return n, false
	}
	if int64(n) <= c.left {
		c.left -= int64(n)
		return n, false
	}
	k := int(c.left)
	c.armed = false
	return k, true
}

func (c *cutter) arm(n int64) {
	c.mu.Lock()
	defer c.mu.Unlock()
	c.armed, c.left = true, n
}

func proxyMain(args []string, stdin io.Reader, stdout io.Writer) int {
	fs := flag.NewFlagSet("tdssim proxy", flag.ContinueOnError)
	to := fs.String("to", "", "the server's address")
	addr := fs.String("addr", "127.0.0.1:0", "address to listen on")
	control := fs.Bool("stdin-control", false, "read control lines from standard input; stop when it ends")
	if err := fs.Parse(args); err != nil {
		return 2
	}
	if *to == "" {
		fmt.Fprintln(os.Stderr, "tdssim proxy: -to is required")
		return 2
	}
	ln, err := net.Listen("tcp", *addr)
	if err != nil {
		fmt.Fprintf(os.Stderr, "tdssim proxy: %v\n", err)
		return 1
	}
	line, _ := json.Marshal(map[string]string{"addr": ln.Addr().String()})
	fmt.Fprintf(stdout, "%s\n", line)
	cut := &cutter{}
	if *control {
		go func() {
			readProxyControl(stdin, stdout, cut)
			os.Exit(0)
		}()
	}
	for {
		c, err := ln.Accept()
		if err != nil {
			fmt.Fprintf(os.Stderr, "tdssim proxy: %v\n", err)
			return 1
		}
		go relay(c, *to, cut)
	}
}

func relay(client net.Conn, to string, cut *cutter) {
	defer client.Close()
	server, err := net.Dial("tcp", to)
	if err != nil {
		return
	}
	defer server.Close()
	go func() {
		_, _ = io.Copy(server, client)
		server.Close()
	}()
	buf := make([]byte, 32<<10)
	for {
		n, err := server.Read(buf)
		if n > 0 {
			k, stop := cut.allow(n)
			if _, werr := client.Write(buf[:k]); werr != nil || stop {
				return
			}
		}
		if err != nil {
			return
		}
	}
}

func readProxyControl(in io.Reader, out io.Writer, cut *cutter) {
	lines := newLineReader(in)
	for {
		text, ok := lines()
		if !ok {
			return
		}
		f := strings.Fields(text)
		if len(f) == 0 {
			continue
		}
		reply := "ok"
		if n, err := strconv.ParseInt(f[len(f)-1], 10, 64); f[0] == "cut-after-bytes" && len(f) == 2 && err == nil && n >= 0 {
			cut.arm(n)
		} else {
			reply = "error: cut-after-bytes N"
		}
		fmt.Fprintln(out, reply)
	}
}
