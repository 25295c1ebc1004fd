{
	"patcher": {
		"fileversion": 1,
		"appversion": {
			"major": 8,
			"minor": 6,
			"revision": 0,
			"architecture": "x64",
			"modernui": 1
		},
		"classnamespace": "box",
		"rect": [
			100.0,
			100.0,
			720.0,
			635.0
		],
		"bglocked": 0,
		"openinpresentation": 0,
		"default_fontsize": 12.0,
		"default_fontface": 0,
		"default_fontname": "Arial",
		"gridonopen": 1,
		"gridsize": [
			15.0,
			15.0
		],
		"gridsnaponopen": 1,
		"toolbarvisible": 1,
		"lefttoolbarpinned": 0,
		"toptoolbarpinned": 0,
		"righttoolbarpinned": 0,
		"bottomtoolbarpinned": 0,
		"toolbars_unpinned_last_save": 0,
		"tallnewobj": 0,
		"boxanimatetime": 200,
		"enablehscroll": 1,
		"enablevscroll": 1,
		"devicewidth": 0.0,
		"description": "",
		"digest": "",
		"tags": "",
		"style": "",
		"subpatcher_template": "",
		"assistshowspatchername": 0,
		"showrootpatcherontab": 0,
		"showontab": 0,
		"boxes": [
			{
				"box": {
					"maxclass": "comment",
					"text": "qzmain~",
					"numinlets": 1,
					"numoutlets": 0,
					"patching_rect": [
						10.0,
						10.0,
						400.0,
						30.0
					],
					"linecount": 2,
					"fontsize": 20.0,
					"fontface": 1,
					"id": "obj-1"
				}
			},
			{
				"box": {
					"maxclass": "newobj",
					"text": "p basic",
					"varname": "basic_tab",
					"numinlets": 0,
					"numoutlets": 0,
					"patching_rect": [
						10.0,
						60.0,
						60.0,
						22.0
					],
					"patcher": {
						"fileversion": 1,
						"appversion": {
							"major": 8,
							"minor": 6,
							"revision": 0,
							"architecture": "x64",
							"modernui": 1
						},
						"classnamespace": "box",
						"rect": [
							0.0,
							26.0,
							720.0,
							595.0
						],
						"bglocked": 0,
						"openinpresentation": 0,
						"default_fontsize": 12.0,
						"default_fontface": 0,
						"default_fontname": "Arial",
						"gridonopen": 1,
						"gridsize": [
							15.0,
							15.0
						],
						"gridsnaponopen": 1,
						"toolbarvisible": 1,
						"lefttoolbarpinned": 0,
						"toptoolbarpinned": 0,
						"righttoolbarpinned": 0,
						"bottomtoolbarpinned": 0,
						"toolbars_unpinned_last_save": 0,
						"tallnewobj": 0,
						"boxanimatetime": 200,
						"enablehscroll": 1,
						"enablevscroll": 1,
						"devicewidth": 0.0,
						"description": "",
						"digest": "",
						"tags": "",
						"style": "",
						"subpatcher_template": "",
						"assistshowspatchername": 0,
						"showontab": 1,
						"boxes": [
							{
								"box": {
									"maxclass": "comment",
									"text": "qzmain~ hands the stereo signal at its inlets to the Quazelle capture program, frame by frame, unchanged. It has no outlets and does not change the sound.",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										15.0,
										660.0,
										34.0
									],
									"linecount": 2,
									"id": "obj-1"
								}
							},
							{
								"box": {
									"maxclass": "newobj",
									"text": "cycle~ 440",
									"numinlets": 2,
									"numoutlets": 1,
									"patching_rect": [
										15.0,
										75.0,
										75.0,
										22.0
									],
									"outlettype": [
										"signal"
									],
									"id": "obj-2"
								}
							},
							{
								"box": {
									"maxclass": "newobj",
									"text": "qzmain~",
									"numinlets": 2,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										150.0,
										60.0,
										22.0
									],
									"id": "obj-3"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "any signal: here one test tone into both channels",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										110.0,
										75.0,
										300.0,
										20.0
									],
									"linecount": 1,
									"id": "obj-4"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "left inlet: the left channel (signal)\nright inlet: the right channel (signal)",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										95.0,
										130.0,
										280.0,
										34.0
									],
									"linecount": 2,
									"id": "obj-5"
								}
							},
							{
								"box": {
									"maxclass": "ezdac~",
									"numinlets": 2,
									"numoutlets": 0,
									"patching_rect": [
										450.0,
										75.0,
										45.0,
										45.0
									],
									"id": "obj-6"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "turn audio on: qzmain~ sees samples only while audio runs",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										505.0,
										75.0,
										190.0,
										48.0
									],
									"linecount": 3,
									"id": "obj-7"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "Nothing arrives until the capture program opens capture and keeps it open. While it does, every frame is copied as 32-bit float at the patch's sample rate; while it does not, qzmain~ keeps its claim but copies nothing.",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										205.0,
										660.0,
										48.0
									],
									"linecount": 3,
									"id": "obj-8"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "Only one qzmain~ at a time owns the stream, among all patches and all Max processes of this user session. Another instance takes over once the owner has had no audio for 1.5 seconds, or at once when the owner is deleted.",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										265.0,
										660.0,
										62.0
									],
									"linecount": 4,
									"id": "obj-9"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "If the shared stream cannot be opened, the Max console shows \"Could not create a local Quazelle audio connection.\" once, when the object is made; it then does nothing. Re-create it (or reopen the patch) to try again.",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										340.0,
										660.0,
										48.0
									],
									"linecount": 3,
									"id": "obj-10"
								}
							}
						],
						"lines": [
							{
								"patchline": {
									"source": [
										"obj-2",
										0
									],
									"destination": [
										"obj-3",
										0
									]
								}
							},
							{
								"patchline": {
									"source": [
										"obj-2",
										0
									],
									"destination": [
										"obj-3",
										1
									]
								}
							}
						]
					},
					"id": "obj-2"
				}
			},
			{
				"box": {
					"maxclass": "newobj",
					"text": "p ?",
					"varname": "q_tab",
					"numinlets": 0,
					"numoutlets": 0,
					"patching_rect": [
						90.0,
						60.0,
						40.0,
						22.0
					],
					"patcher": {
						"fileversion": 1,
						"appversion": {
							"major": 8,
							"minor": 6,
							"revision": 0,
							"architecture": "x64",
							"modernui": 1
						},
						"classnamespace": "box",
						"rect": [
							0.0,
							26.0,
							720.0,
							651.0
						],
						"bglocked": 0,
						"openinpresentation": 0,
						"default_fontsize": 12.0,
						"default_fontface": 0,
						"default_fontname": "Arial",
						"gridonopen": 1,
						"gridsize": [
							15.0,
							15.0
						],
						"gridsnaponopen": 1,
						"toolbarvisible": 1,
						"lefttoolbarpinned": 0,
						"toptoolbarpinned": 0,
						"righttoolbarpinned": 0,
						"bottomtoolbarpinned": 0,
						"toolbars_unpinned_last_save": 0,
						"tallnewobj": 0,
						"boxanimatetime": 200,
						"enablehscroll": 1,
						"enablevscroll": 1,
						"devicewidth": 0.0,
						"description": "",
						"digest": "",
						"tags": "",
						"style": "",
						"subpatcher_template": "",
						"assistshowspatchername": 0,
						"showontab": 1,
						"boxes": [
							{
								"box": {
									"maxclass": "comment",
									"text": "What the capture program must do",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										15.0,
										690.0,
										20.0
									],
									"linecount": 1,
									"fontface": 1,
									"id": "obj-1"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "qzmain~ only offers its frames; a capture program on this computer takes them: Quazelle's own, qzcapture from this package's support folder, or one of yours built on the Quazelle reader library. It opens the shared stream, waits until a qzmain~ owns it, and keeps capture open by moving a deadline forward, never more than 3 seconds ahead, before it passes. Frames go over only while that deadline holds: when the program stops or dies, qzmain~ stops copying within 3 seconds and keeps its claim, and the next program can open capture again.",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										37.0,
										690.0,
										90.0
									],
									"linecount": 6,
									"id": "obj-2"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "Try it",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										141.0,
										690.0,
										20.0
									],
									"linecount": 1,
									"fontface": 1,
									"id": "obj-3"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "1. In the basic tab, turn audio on (click the ezdac~).\n2. Open a command prompt and run, to record into your Music folder (Max 8: Max 8 in the path):\n      cd /d \"%USERPROFILE%\\Music\"\n      \"%USERPROFILE%\\Documents\\Max 9\\Packages\\Quazelle\\support\\qzcapture.exe\" -y -d 10\n   (-y replaces the take of the last try: without it qzcapture refuses to overwrite a file, exit status 9, and records nothing.)\n3. qzcapture waits up to 10 seconds for an owner, records 10 seconds and writes capture.wav (the 440 Hz tone, 32-bit float stereo, at the patch's sample rate) and capture.mid in that folder (Music). Its last lines say how many frames it captured at which rate, and \"lost: 0 frames\".\nsupport\\qzstat.exe shows at any time who owns the stream and whether capture is open; support\\qzcapture.exe --help lists the other options.",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										163.0,
										690.0,
										188.0
									],
									"linecount": 9,
									"id": "obj-4"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "Console messages",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										365.0,
										690.0,
										20.0
									],
									"linecount": 1,
									"fontface": 1,
									"id": "obj-5"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "\"Could not create a local Quazelle audio connection.\" in the Max console, once, when the object is made: the shared stream could not be made or opened, most often because another program holds a stream of that name with another layout (an older Quazelle), or memory is short. The object then does nothing. Close that program (or update it), then retype the object or reopen the patch.\nqzcapture says \"no audio owner appeared within 10.0 s: is a patch with qzmain~ running with audio on?\" (exit status 3): turn audio on, and check that the qzmain~ is not in a muted subpatcher. It says \"no audio arrived for 2.0 s\" (status 4) when audio was turned off, the patch closed or Max quit while it recorded: the files hold what came before.",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										387.0,
										690.0,
										118.0
									],
									"linecount": 8,
									"id": "obj-6"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "One owner",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										519.0,
										690.0,
										20.0
									],
									"linecount": 1,
									"fontface": 1,
									"id": "obj-7"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "Only one qzmain~ at a time owns the stream, among all patches and all Max processes of this user session: the first one that gets audio claims it, and the others hand nothing over. Another takes over once the owner has had no audio for 1.5 seconds (audio off, or its subpatcher muted), or at once when the owner is deleted or its patch closed. Keep one qzmain~ in the patch you capture, and close the other patches holding one (this help patcher included) before you capture your own.",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										541.0,
										690.0,
										76.0
									],
									"linecount": 5,
									"id": "obj-8"
								}
							}
						],
						"lines": []
					},
					"id": "obj-3"
				}
			}
		],
		"lines": []
	}
}